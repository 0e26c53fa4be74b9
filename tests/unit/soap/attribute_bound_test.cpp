// The attribute-name bound on the demo Calculator's own gSOAP code: each message runs through the
// library's soap_serve on the module's callbacks, and the bound counts the names gSOAP has read, however
// the message writes them and wherever the receive calls split it.
#include <dlfcn.h>

#include <cctype>

#include <string>

#include <gtest/gtest.h>

#include "context/ContextBlock.h"
#include "soap/RequestBounds.h"
#include "soap/SoapExecution.h"
#include "soap/TransportCallbacks.h"
#include "tests/unit/doubles/httpd_doubles.h"

using doubles::FakeRequest;
using doubles::InputStep;

namespace {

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
        void* library = dlopen(CALCULATOR_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            ADD_FAILURE() << dlerror();
            return s;
        }
        reinterpret_cast<apache_init_soap_interface_fn>(dlsym(library, "apache_init_soap_interface"))(&s);
        calculator_end = s.soap_end;
        s.soap_end = counting_end;
        return s;
    }();
    return slots;
}

// The envelope declares two names of its own (xmlns:SOAP-ENV, xmlns:tns).
std::string echo(const std::string& extra)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
           "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:tns=\"http://www.corvane.example/soap\"><SOAP-ENV:Body><tns:echo><text>kept</text>" +
           extra + "</tns:echo></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string names(int count, const std::string& blank = " ", const std::string& value = "=''")
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += (i != 0 ? blank : "") + "a" + std::to_string(i) + value;
    return out;
}

struct Outcome {
    bool bound_passed;
    int status;
    std::string output;
    long held;  // the names gSOAP had read when it stopped
};

// Posts the document to the Calculator in pieces of step bytes under a bound of limit names.
Outcome post(const std::string& document, long limit, size_t step)
{
    FakeRequest f("POST", "/corvane/soap");
    const std::string length = std::to_string(document.size());
    f.header("Content-Length", length.c_str());
    f.header("Content-Type", "text/xml; charset=utf-8");
    for (size_t at = 0; at < document.size(); at += step)
        f.input.push_back({InputStep::Data, document.substr(at, step), 0});
    SoapLimits limits;
    limits.max_attribute_names = limit;
    auto* binding = static_cast<RequestBinding*>(apr_pcalloc(f.pool, sizeof(RequestBinding)));
    binding->bounds = start_request_bounds(&f.request, limits, "calculator.so");
    ContextBlockLease lease(&f.request, module_context_layout());  // the callbacks answer only a leased block
    SoapContextBlock* context = lease.block();
    names_held = -1;
    execute_soap_request(&f.request, context, binding, &calculator());
    return {binding->bounds->failure == BoundFailure::TooManyAttributeNames, f->status, f.output, names_held};
}

struct Case {
    const char* name;
    std::string extra;
    long limit;
    bool within;
};

const char* const kFault = "The message carries more than %ld distinct attribute names";

class AttributeBoundTest : public testing::TestWithParam<Case> {};

TEST_P(AttributeBoundTest, CountsTheNamesGsoapReads)
{
    const Case& c = GetParam();
    for (size_t step : {size_t{1} << 24, size_t{7}, size_t{4096}}) {
        const Outcome o = post(echo(c.extra), c.limit, step);
        EXPECT_EQ(o.bound_passed, !c.within) << c.name << ", pieces of " << step;
        // gSOAP stops within one receive of the bound: it read few names past it, never 100,000.
        if (c.limit != 0) {
            EXPECT_LE(o.held, c.limit + static_cast<long>(kBoundedReceiveBytes) / 2) << c.name;
        }
        if (c.within) {
            EXPECT_NE(o.output.find("<text>kept</text>"), std::string::npos) << c.name << ": " << o.output;
            continue;
        }
        char fault[128];
        snprintf(fault, sizeof fault, kFault, c.limit);
        EXPECT_EQ(o.status, HTTP_INTERNAL_SERVER_ERROR) << c.name;
        EXPECT_NE(o.output.find(fault), std::string::npos) << c.name << ": " << o.output.substr(0, 400);
    }
}

const Case kCases[] = {
    // What counts and what does not.
    {"five names at a bound of five", "<x a='1' b=\"2\"/><y c='&lt;q=1>'/>", 5, true},
    {"a sixth name", "<x a='1' b=\"2\"/><y c='3' d='4'/>", 5, false},
    {"a name repeated is one", "<x a='1'/><x a='2'/><x a='3' b='1'/>", 4, true},
    {"names in a comment are text", "<!-- <x b='1' c='2' d='3'/> --><x a='1'/>", 3, true},
    {"names in CDATA are text", "<x><![CDATA[<y b='1' c='2'> ]] ]>]]></x><x a='1'/>", 3, true},
    {"names in an instruction are text", "<?pi <y b='1' c='2' d='3'?><x a='1'/>", 3, true},
    {"gSOAP skips an unknown element's content unread", "<u p='1'><v q='2' r='3'/></u>", 3, true},
    {"the bound itself", "<x " + names(998) + "/>", 1000, true},
    {"one more", "<x " + names(999) + "/>", 1000, false},
    {"no bound at 0", "<x " + names(3000) + "/>", 0, true},
    // Names gSOAP reads where a scan of the bytes by XML's rules sees none.
    {"blanks of 0x01", "<x\x01" + names(100000, "\x01") + "/>", 1000, false},
    {"blanks of 0x0b", "<x\x0b" + names(100000, "\x0b") + "/>", 1000, false},
    {"a declaration nesting < >", "<!X <y> <z b='>><x " + names(100000, " ", "=\"1\"") + "/>", 1000, false},
    {"an instruction nesting < >", "<?p?<z b='>><x " + names(100000) + "/>", 1000, false},
    {"a comment ended by its dashes", "<!-- -- <z b='> ><x " + names(100000) + "/>", 1000, false},
    {"names read past an unquoted value's >", "<x v=1> " + names(100000, " ", "") + "/>", 1000, false},
    {"a quote in a comment in a value", "<x v=\"<!--\"-->\" " + names(100000) + "/>", 1000, false},
    {"an unknown element skipped without quotes", "<u><x a=\"</u></u><y " + names(100000) + "/>\"/></u>", 1000, false},
};

INSTANTIATE_TEST_SUITE_P(Messages, AttributeBoundTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* c = info.param.name; *c != '\0'; ++c)
                                 name += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

}  // namespace
