// The attribute-name and id bounds on the demo Calculator's own gSOAP code: each message runs through the
// library's soap_serve on the module's callbacks, and the bounds count the names and ids gSOAP has read,
// however the message writes them and wherever the receive calls split it.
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
long ids_held = 0;    // the entries of gSOAP's id table then

void counting_end(SoapContextBlock* context)
{
    names_held = 0;
    for (const struct soap_attribute* name = context->soap.attributes; name != nullptr; name = name->next)
        ++names_held;
    ids_held = 0;
    for (const struct soap_ilist* bucket : context->soap.iht)
        for (const struct soap_ilist* id = bucket; id != nullptr; id = id->next)
            ++ids_held;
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
    BoundFailure failure;
    long ids;  // the ids gSOAP held when it stopped
};

struct Headers {
    const char* content_type;
    const char* soap_action;  // null: none
};

// Posts the document to the Calculator in pieces of step bytes under the limits, in a block of the layout.
Outcome post_limited(const std::string& document, const SoapLimits& limits, size_t step,
                     const ContextLayout& layout = module_context_layout(),
                     Headers headers = {"text/xml; charset=utf-8", nullptr})
{
    FakeRequest f("POST", "/corvane/soap");
    const std::string length = std::to_string(document.size());
    f.header("Content-Length", length.c_str());
    f.header("Content-Type", headers.content_type);
    if (headers.soap_action != nullptr)
        f.header("SOAPAction", headers.soap_action);
    for (size_t at = 0; at < document.size(); at += step)
        f.input.push_back({InputStep::Data, document.substr(at, step), 0});
    auto* binding = static_cast<RequestBinding*>(apr_pcalloc(f.pool, sizeof(RequestBinding)));
    binding->bounds = start_request_bounds(&f.request, limits, "calculator.so");
    ContextBlockLease lease(&f.request, layout);  // the callbacks answer only a leased block
    SoapContextBlock* context = lease.block();
    names_held = -1;
    ids_held = -1;
    execute_soap_request(&f.request, context, binding, &calculator());
    const BoundFailure failure = binding->bounds->failure;
    return {failure == BoundFailure::TooManyAttributeNames, f->status, f.output, names_held, failure, ids_held};
}

// The same under a bound of limit names.
Outcome post(const std::string& document, long limit, size_t step)
{
    SoapLimits limits;
    limits.max_attribute_names = limit;
    return post_limited(document, limits, step);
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

// An add whose first part refers to the last of `ids` independent SOAP-encoded elements with ids, as
// a client that sends multi-reference data writes them: each id is one entry of gSOAP's id table.
std::string add_with_ids(long ids)
{
    std::string body = "<tns:add><a href=\"#n" + std::to_string(ids - 1) + "\"/><b>3.5</b></tns:add>";
    for (long i = 0; i < ids; ++i)
        body += "<n id=\"n" + std::to_string(i) + "\" xsi:type=\"xsd:double\">2</n>";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
           "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:tns=\"http://www.corvane.example/soap\"><SOAP-ENV:Body>" +
           body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

struct IdCase {
    long ids;
    long limit;  // -1: the default
    bool within;
};

TEST(IdBoundTest, CountsTheIdsGsoapKeeps)
{
    const IdCase cases[] = {
        {1000, 1000, true}, {1001, 1000, false}, {20000, -1, true},
        {20001, -1, false}, {100000, -1, false}, {3000, 0, true},  // no bound
    };
    for (const IdCase& c : cases) {
        SoapLimits limits;
        if (c.limit >= 0)
            limits.max_ids = c.limit;
        const long limit = c.limit >= 0 ? c.limit : kDefaultMaxIds;
        for (size_t step : {size_t{1} << 24, size_t{4096}}) {
            const Outcome o = post_limited(add_with_ids(c.ids), limits, step);
            EXPECT_EQ(o.failure == BoundFailure::TooManyIds, !c.within) << c.ids << " ids, pieces of " << step;
            if (c.within) {
                EXPECT_NE(o.output.find("5.5"), std::string::npos) << c.ids << ": " << o.output.substr(0, 400);
                EXPECT_EQ(o.ids, c.ids) << "gSOAP keeps one entry per id";
                continue;
            }
            // gSOAP stops within one receive of the bound: it kept few ids past it, never 100,000.
            EXPECT_LE(o.ids, limit + static_cast<long>(kBoundedReceiveBytes) / 8) << c.ids;
            char fault[128];
            snprintf(fault, sizeof fault, "The message carries more than %ld ids and references", limit);
            EXPECT_EQ(o.status, HTTP_INTERNAL_SERVER_ERROR) << c.ids;
            EXPECT_NE(o.output.find(fault), std::string::npos) << c.ids << ": " << o.output.substr(0, 400);
        }
    }
}

// While the context's header parser is gSOAP's own, the module sets what it would set of SOAPAction,
// Content-Length and Content-Type: the library sees the same, whatever the values.
TEST(HeaderFeedTest, TheFieldsSetDirectlyAreTheOnesGsoapsParserSets)
{
    calculator();
    void* library = dlopen(CALCULATOR_LIBRARY, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    const auto parser = reinterpret_cast<const void* (*)()>(dlsym(library, APACHE_SOAP_GSOAP_PARSEHDR_NAME));
    ASSERT_NE(parser, nullptr);
    ContextLayout direct = module_context_layout();
    direct.gsoap_parsehdr = parser();
    ASSERT_NE(direct.gsoap_parsehdr, nullptr);
    const std::string inspect =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
        "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:tns=\"http://www.corvane.example/soap\"><SOAP-ENV:Body><tns:inspect><tag>t</tag>"
        "</tns:inspect></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    const Headers cases[] = {
        {"text/xml; charset=utf-8", "\"urn:corvane#inspect\""},
        {"text/xml", "urn:unquoted"},
        {"TEXT/XML; Charset=UTF-8", "\"\""},
        {"text/xml; charset=utf-8", "\""},
        {"text/xml; charset=utf-8", ""},
        {"application/soap+xml; charset=utf-8; action=\"urn:in-type\"", nullptr},
        {"Application/SOAP+XML; Charset=UTF-8; ACTION=\"urn:in-type\"", nullptr},
        {"text/xml; charset=utf-8", nullptr},
    };
    for (const Headers& headers : cases) {
        SoapLimits limits;
        const Outcome by_gsoap = post_limited(inspect, limits, size_t{1} << 24, module_context_layout(), headers);
        const Outcome set_directly = post_limited(inspect, limits, size_t{1} << 24, direct, headers);
        EXPECT_EQ(set_directly.status, by_gsoap.status) << headers.content_type;
        EXPECT_EQ(set_directly.output, by_gsoap.output) << headers.content_type << ", " << headers.soap_action;
        EXPECT_NE(by_gsoap.output.find("soapAction"), std::string::npos) << by_gsoap.output.substr(0, 400);
    }
}

}  // namespace
