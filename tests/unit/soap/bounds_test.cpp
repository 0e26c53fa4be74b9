// The exchange's time bound and the fault the module answers with once a bound has ended it.
#include <string>

#include <gtest/gtest.h>

#include "soap/ContextBlock.h"
#include "soap/RequestBounds.h"
#include "soap/SoapExecution.h"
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

}  // namespace
