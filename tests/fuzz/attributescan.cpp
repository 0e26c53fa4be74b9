// The attribute-name bound against gSOAP's own parser: a message of XML-ish pieces (tags, quoted and
// unquoted values, comments, CDATA, instructions, declarations, entities and the bytes gSOAP takes as
// blanks) inside an echo to the demo Calculator, run through the Calculator's generated code and
// gSOAP's runtime on the module's callbacks. Once without a bound, which gives the distinct names
// gSOAP read (its own list of them when the exchange ends); then under a random bound, in random
// pieces. The bound refuses only a message whose names gSOAP counts past it, refuses every such
// message that gSOAP reads to its end, never lets an operation run past it, and leaves gSOAP within
// one receive of it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "doubles/httpd_doubles.h"
#include "context/ContextBlock.h"
#include "soap/RequestBounds.h"
#include "soap/SoapExecution.h"
#include "soap/TransportCallbacks.h"

using doubles::FakeRequest;
using doubles::InputStep;

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "attributescan: %s\n", what);
        abort();
    }
}

ServiceSlot calculator_end = nullptr;
long names_held = 0;  // the names in gSOAP's list when the exchange ended

void counting_end(SoapContextBlock* context)
{
    names_held = 0;
    for (const struct soap_attribute* name = context->soap.attributes; name != nullptr; name = name->next)
        ++names_held;
    calculator_end(context);
}

const ServiceInterface& calculator()
{
    static ServiceInterface slots = [] {
        ServiceInterface s{};
        apache_init_soap_interface(&s);
        calculator_end = s.soap_end;
        s.soap_end = counting_end;
        return s;
    }();
    return slots;
}

struct Outcome {
    bool refused;
    bool echoed;  // the operation ran and answered
    long held;
};

Outcome post(const std::string& document, long limit, FuzzedDataProvider* splits)
{
    FakeRequest f("POST", "/corvane/soap");
    const std::string length = std::to_string(document.size());
    f.header("Content-Length", length.c_str());
    f.header("Content-Type", "text/xml; charset=utf-8");
    for (size_t at = 0; at < document.size();) {
        size_t n = document.size() - at;
        if (splits != nullptr)
            n = splits->ConsumeIntegralInRange<size_t>(1, n);
        f.input.push_back({InputStep::Data, document.substr(at, n), 0});
        at += n;
    }
    SoapLimits limits;
    limits.max_attribute_names = limit;
    auto* binding = static_cast<RequestBinding*>(apr_pcalloc(f.pool, sizeof(RequestBinding)));
    binding->bounds = start_request_bounds(&f.request, limits, "calculator");
    ContextBlockLease lease(&f.request, module_context_layout());  // the callbacks answer only a leased block
    SoapContextBlock* context = lease.block();
    names_held = -1;
    execute_soap_request(&f.request, context, binding, &calculator());
    const bool refused = binding->bounds->failure == BoundFailure::TooManyAttributeNames;
    if (refused)
        check(f->status == HTTP_INTERNAL_SERVER_ERROR &&
                  f.output.find("distinct attribute names</faultstring>") != std::string::npos,
              "a refused message got no fault of the bound");
    return {refused, f.output.find("<text>") != std::string::npos, names_held};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    static const char* const kPieces[] = {
        "<",     ">", "/>",  "</",  " ",       "\n",  "\x01", "\x0b",      "\x7f",         "=", "'",
        "\"",    "a", "b",   "c",   "xmlns:p", "<!",  "<!--", "-->",       "--",           "-", "<![CDATA[",
        "<![",   "[", "]]>", "]",   "<?",      "?>",  "?",    "<!DOCTYPE", "<%",           "&", "&lt;",
        "&#60;", ";", "<x ", "<u>", "</u>",    "v=1", "text", "<x/>",      "\xef\xbb\xbf",
    };
    const long limit = in.ConsumeIntegralInRange<long>(0, 10);
    std::string extra;
    const int count = in.ConsumeIntegralInRange<int>(0, 200);
    for (int i = 0; i < count && in.remaining_bytes() > 0; ++i) {
        if (in.ConsumeBool())
            extra += kPieces[in.ConsumeIntegralInRange<size_t>(0, sizeof kPieces / sizeof kPieces[0] - 1)];
        else
            extra += static_cast<char>(in.ConsumeIntegral<uint8_t>());
    }
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
        "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:tns=\"http://www.corvane.example/soap\"><SOAP-ENV:Body><tns:echo><text>x</text>" +
        extra + "</tns:echo></SOAP-ENV:Body></SOAP-ENV:Envelope>";

    const Outcome free = post(document, 0, nullptr);
    check(free.held >= 0, "the exchange never reached soap_end");
    const Outcome bounded = post(document, limit, &in);
    if (limit == 0)
        return 0;
    // gSOAP adds at most one name for every two bytes it reads.
    check(bounded.held <= limit + static_cast<long>(kBoundedReceiveBytes) / 2, "gSOAP read on past the bound");
    if (bounded.refused)
        check(free.held > limit, "refused a message whose names gSOAP counts within the bound");
    if (bounded.echoed)
        check(bounded.held <= limit, "an operation ran on a message with names past the bound");
    if (free.echoed)
        check(bounded.refused == (free.held > limit), "the verdict differs from gSOAP's own count");
    return 0;
}
