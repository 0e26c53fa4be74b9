// The attribute-name scan of the request body: what counts as a distinct name, and the same verdict
// whether the body comes in one piece or byte by byte (the scan resumes between receive calls).
#include <string>

#include <gtest/gtest.h>

#include "soap/ContextBlock.h"
#include "soap/RequestBounds.h"
#include "soap/RequestBudget.h"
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

// The child's budget of request bytes in flight, as requests take and give back their bodies.
TEST(RequestBudget, AnIdleChildTakesAnyBodyAndABusyOneOnlyWhatFits)
{
    ASSERT_EQ(request_bytes_in_flight(), 0);
    apr_int64_t first = 0, second = 0, third = 0;
    EXPECT_TRUE(take_request_bytes(100, 250, &first));  // alone: more than the budget is served
    EXPECT_FALSE(take_request_bytes(100, 1, &second));  // while it holds them, nothing more
    EXPECT_EQ(second, 0);
    give_back_request_bytes(&first);
    EXPECT_EQ(first, 0);
    EXPECT_TRUE(take_request_bytes(100, 60, &first));
    EXPECT_TRUE(take_request_bytes(100, 40, &second));  // exactly the budget
    EXPECT_FALSE(take_request_bytes(100, 0, &third));   // a chunked body needs room for its first byte
    // A chunked body grows by what it reads: alone it may pass the budget, beside others not.
    EXPECT_FALSE(take_request_bytes(100, 1, &second));
    give_back_request_bytes(&first);
    EXPECT_TRUE(take_request_bytes(100, 500, &second));
    EXPECT_EQ(second, 540);
    EXPECT_TRUE(take_request_bytes(0, 1 << 30, &third));  // 0: no bound
    give_back_request_bytes(&second);
    give_back_request_bytes(&third);
    EXPECT_EQ(request_bytes_in_flight(), 0);
}

TEST(RequestBudget, RefusalsAreLoggedAtMostOnceASecondWithTheCountBetween)
{
    long missed = -1;
    const apr_time_t t = apr_time_from_sec(1000000);
    EXPECT_TRUE(refusal_log_due(t, &missed));
    EXPECT_FALSE(refusal_log_due(t + apr_time_from_msec(10), &missed));
    EXPECT_FALSE(refusal_log_due(t + apr_time_from_msec(999), &missed));
    EXPECT_TRUE(refusal_log_due(t + apr_time_from_sec(1), &missed));
    EXPECT_EQ(missed, 2);
}

TEST(RequestBudget, APostOverTheBudgetGets503WithRetryAfterAndItsBytesGoBack)
{
    FakeRequest busy("POST", "/corvane/soap");
    FakeRequest refused("POST", "/corvane/soap");
    SoapLimits limits;
    limits.max_bytes_in_flight = 1000;
    busy.request.remaining = 900;
    refused.request.remaining = 200;
    RequestBounds* held = start_request_bounds(&busy.request, limits, "lib.so");
    RequestBounds* bounds = start_request_bounds(&refused.request, limits, "lib.so");
    ASSERT_TRUE(admit_request_body(held));
    EXPECT_FALSE(admit_request_body(bounds));
    EXPECT_EQ(bounds->failure, BoundFailure::OverBudget);
    finish_bounded_request(bounds, 0);
    EXPECT_EQ(refused.request.status, HTTP_SERVICE_UNAVAILABLE);
    EXPECT_STREQ(apr_table_get(refused.request.err_headers_out, "Retry-After"), "1");
    EXPECT_NE(refused.output.find("<faultcode>SOAP-ENV:Server</faultcode>"), std::string::npos);
    end_request_bounds(held);
    EXPECT_EQ(request_bytes_in_flight(), 0);
}

// An HTTP/2 stream's body keeps mod_reqtimeout's pace: the first bytes within the time, then a second
// more for each rate's worth of bytes.
TEST(BodyPace, OnlyAStreamBehindItsPaceEnds)
{
    FakeRequest f("POST", "/corvane/soap");
    RequestBounds* bounds = start_request_bounds(&f.request, SoapLimits{}, "lib.so");
    EXPECT_EQ(bounds->body_rate_time, 0);  // an HTTP/1.1 connection: mod_reqtimeout's
    bounds->body_rate_time = apr_time_from_sec(10);
    bounds->body_rate_bytes = 500;
    bounds->body_started = apr_time_now() - apr_time_from_sec(11);
    EXPECT_FALSE(body_pace_kept(bounds));
    ASSERT_TRUE(count_body_bytes(bounds, 1000));  // two seconds more
    EXPECT_TRUE(body_pace_kept(bounds));
    bounds->body_started -= apr_time_from_sec(2);
    EXPECT_FALSE(body_pace_kept(bounds));
}

}  // namespace
