// The attribute-name scan of the request body: what counts as a distinct name, and the same verdict
// whether the body comes in one piece or byte by byte (the scan resumes between receive calls).
#include <string>

#include <gtest/gtest.h>

#include "soap/ContextBlock.h"
#include "soap/RequestBounds.h"
#include "soap/SoapExecution.h"
#include "tests/unit/doubles/httpd_doubles.h"

using doubles::FakeRequest;
using doubles::InputStep;

namespace {

// True when the document stays within limit distinct names, fed in pieces of step bytes.
bool within(const std::string& document, long limit, size_t step)
{
    FakeRequest f("POST", "/corvane/soap");
    SoapLimits limits;
    limits.max_attribute_names = limit;
    RequestBounds* bounds = start_request_bounds(&f.request, limits, "lib.so");
    for (size_t at = 0; at < document.size(); at += step) {
        const size_t n = document.size() - at < step ? document.size() - at : step;
        if (!scan_body_bytes(bounds, document.data() + at, n)) {
            EXPECT_EQ(bounds->failure, BoundFailure::TooManyAttributeNames);
            return false;
        }
    }
    return true;
}

struct Case {
    const char* name;
    const char* document;
    long limit;
    bool within;
};

const Case kCases[] = {
    {"three names at a bound of three", "<a x='1' y=\"2\"><b z='<q=1>'/></a>", 3, true},
    {"a fourth name", "<a x='1' y=\"2\"><b z='3' w='4'/></a>", 3, false},
    {"a name repeated is one", "<a x='1'/><a x='2'/><a x='3' y='1'/>", 2, true},
    {"declarations count as names", "<e xmlns:p='u' xmlns:q='v' p:t='1'/>", 2, false},
    {"names in a comment are text", "<!-- <a b='1' c='2' d='3'/> --><a x='1'/>", 1, true},
    {"a comment with dashes inside", "<!-- a - b -- c --><a x='1' y='2'/>", 1, false},
    {"names in CDATA are text", "<t><![CDATA[<a b='1' c='2'> ]] ]>]]></t><a x='1'/>", 1, true},
    {"names in a processing instruction are text", "<?xml version='1.0' encoding='UTF-8'?><a x='1'/>", 1, true},
    {"a value holding > and quotes of the other kind", "<a x='\"/>' y=\"'>\"/>", 2, true},
    {"blanks around =", "<a x = '1'\n\ty\t=\"2\" z\r\n='3'/>", 2, false},
    {"an end tag carries no names", "<a x='1'></a   ><b x='2'></b>", 1, true},
    {"a declaration is passed over", "<!DOCTYPE a><a x='1'/>", 1, true},
    {"no bound at 0", "<a a1='' a2='' a3='' a4=''/>", 0, true},
};

class AttributeScanTest : public testing::TestWithParam<Case> {};

TEST_P(AttributeScanTest, SameVerdictInOnePieceAndByteByByte)
{
    const Case& c = GetParam();
    EXPECT_EQ(within(c.document, c.limit, 1 << 20), c.within) << c.name;
    EXPECT_EQ(within(c.document, c.limit, 1), c.within) << c.name << " (byte by byte)";
    EXPECT_EQ(within(c.document, c.limit, 3), c.within) << c.name << " (3 bytes at a time)";
}

INSTANTIATE_TEST_SUITE_P(Documents, AttributeScanTest, testing::ValuesIn(kCases));

TEST(RequestBounds, DeadlinePassesOnceAndStaysPassed)
{
    FakeRequest f("POST", "/corvane/soap");
    SoapLimits limits;
    limits.request_timeout = 20000;  // 20 ms
    RequestBounds* bounds = start_request_bounds(&f.request, limits, "lib.so");
    EXPECT_FALSE(request_deadline_passed(bounds));
    EXPECT_EQ(bounds->failure, BoundFailure::None);
    apr_sleep(30000);
    EXPECT_TRUE(request_deadline_passed(bounds));
    EXPECT_EQ(bounds->failure, BoundFailure::TimedOut);
}

// Past the bound, gSOAP's answer is dropped and the module's fault goes out instead, once.
TEST(RequestBounds, AnswerPastTheBoundBecomesTheModulesFault)
{
    FakeRequest f("POST", "/corvane/soap");
    ContextBlockLease lease(&f.request, module_context_layout());
    auto* context = lease.block();
    RequestBinding binding{};
    install_soap_callbacks(&f.request, &binding, context);
    SoapLimits limits;
    limits.request_timeout = 1000;  // 1 ms
    binding.bounds = start_request_bounds(&f.request, limits, "/lib/calc.so");
    apr_sleep(5000);

    f->remaining = 10;
    f.input.push_back({InputStep::Data, "<a x='1'/>", 0});
    char buffer[16];
    EXPECT_EQ(frecv(&context->soap, buffer, sizeof buffer), 0u);  // the body ends for gSOAP
    EXPECT_EQ(f.get_brigade_calls, 0);
    fposthdr(&context->soap, "Content-Type", "text/xml; charset=utf-8");
    fposthdr(&context->soap, "Content-Length", "5");
    EXPECT_EQ(fsend(&context->soap, "late!", 5), 0);
    EXPECT_EQ(f.output, "");

    testing::internal::CaptureStderr();
    finish_bounded_request(binding.bounds, 1);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(f->status, HTTP_INTERNAL_SERVER_ERROR);
    EXPECT_EQ(f.connection.keepalive, AP_CONN_CLOSE);
    EXPECT_NE(f.output.find("<faultcode>SOAP-ENV:Server</faultcode><faultstring>The request was not served within "
                            "1 ms</faultstring>"),
              std::string::npos)
        << f.output;
    EXPECT_STREQ(f->content_type, "text/xml; charset=utf-8");
    EXPECT_NE(log.find("SOAPRequestTimeout of 1 ms passed: POST /corvane/soap from 127.0.0.1 ended with a SOAP "
                       "fault (service library /lib/calc.so)"),
              std::string::npos)
        << log;
}

}  // namespace
