// The exchange's time bound and the fault the module answers with once a bound has ended it.
#include <string>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "context/ContextBlock.h"
#include "soap/RequestBounds.h"
#include "soap/RequestBudget.h"
#include "soap/RequestReceive.h"
#include "soap/TransportCallbacks.h"
#include "tests/unit/doubles/httpd_doubles.h"

using doubles::FakeRequest;
using doubles::InputStep;

namespace {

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
    ASSERT_TRUE(count_body_bytes(held, 900));
    // Admitted while there is room; refused once its bytes arrive past the budget.
    ASSERT_TRUE(admit_request_body(bounds));
    EXPECT_TRUE(count_body_bytes(bounds, 100));
    EXPECT_FALSE(count_body_bytes(bounds, 1));
    EXPECT_EQ(bounds->failure, BoundFailure::OverBudget);
    finish_bounded_request(bounds, 0);
    EXPECT_EQ(refused.request.status, HTTP_SERVICE_UNAVAILABLE);
    EXPECT_STREQ(apr_table_get(refused.request.err_headers_out, "Retry-After"), "1");
    EXPECT_NE(refused.output.find("<faultcode>SOAP-ENV:Server</faultcode>"), std::string::npos);
    end_request_bounds(bounds);
    // A full child admits no further body at all.
    FakeRequest third("POST", "/corvane/soap");
    ASSERT_TRUE(count_body_bytes(held, 100));
    EXPECT_FALSE(admit_request_body(start_request_bounds(&third.request, limits, "lib.so")));
    end_request_bounds(held);
    EXPECT_EQ(request_bytes_in_flight(), 0);
}

// A declared length holds nothing: many requests that announce large bodies and send little leave the
// budget to the bytes that arrive.
TEST(RequestBudget, DeclaredLengthsTakeNothingArrivedBytesDo)
{
    SoapLimits limits;
    limits.max_bytes_in_flight = 1000;
    std::vector<std::unique_ptr<FakeRequest>> announced;
    std::vector<RequestBounds*> slow;
    for (int i = 0; i < 50; ++i) {
        announced.push_back(std::make_unique<FakeRequest>("POST", "/corvane/soap"));
        announced.back()->request.remaining = 10 << 20;
        slow.push_back(start_request_bounds(&announced.back()->request, limits, "lib.so"));
        ASSERT_TRUE(admit_request_body(slow.back()));
        ASSERT_TRUE(count_body_bytes(slow.back(), 10));
    }
    EXPECT_EQ(request_bytes_in_flight(), 500);
    FakeRequest add("POST", "/corvane/soap");
    add.request.remaining = 300;
    RequestBounds* bounds = start_request_bounds(&add.request, limits, "lib.so");
    EXPECT_TRUE(admit_request_body(bounds));
    EXPECT_TRUE(count_body_bytes(bounds, 300));
    end_request_bounds(bounds);
    for (RequestBounds* b : slow)
        end_request_bounds(b);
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
