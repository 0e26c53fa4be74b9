// The transport callbacks and the header feed on a FakeRequest, with a zero-filled context block as
// the module allocates it and a recording header parser in place of gSOAP's.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <apr_strings.h>
#include <gtest/gtest.h>

#include "platform/vtlCore.h"
#include "context/ContextBlock.h"
#include "soap/BodyReader.h"
#include "soap/HeaderNames.h"
#include "soap/SoapModes.h"
#include "soap/HeaderFeed.h"
#include "soap/RequestReceive.h"
#include "soap/TransportCallbacks.h"
#include "tests/unit/doubles/httpd_doubles.h"

using doubles::FakeRequest;
using doubles::InputStep;

namespace {

// Filled by record_header and emptied by each Bound constructor, so a test that builds a second
// Bound must check the headers of the first one before that.
std::vector<std::pair<std::string, std::string>> parsed_headers;

int record_header(struct soap*, const char* name, const char* value)
{
    // A std::string cannot be built from a null pointer, so a header without a value is kept with
    // an empty one.
    parsed_headers.emplace_back(name, value ? value : "");
    return 0;
}

int library_parse(struct soap*)
{
    return 0;
}

// f is declared before lease because the lease takes the address of its request. Members are built
// in declaration order and destroyed in reverse, so the lease also ends while the request still
// exists, and context is valid just as long as this object.
struct Bound {
    explicit Bound(const char* path = "/corvane/soap", const char* method = "POST") : f(method, path)
    {
        context = lease.block();
        // Zeroed pool memory starts the binding with headers_fed at 0, so the first receive call
        // still has the headers to feed.
        binding = static_cast<RequestBinding*>(apr_pcalloc(f.pool, sizeof(RequestBinding)));
        context->soap.fparsehdr = record_header;
        install_soap_callbacks(&f.request, binding, context);
        parsed_headers.clear();
    }
    struct soap* soap() { return &context->soap; }
    FakeRequest f;
    ContextBlockLease lease{&f.request, module_context_layout()};  // the callbacks answer only a leased block
    SoapContextBlock* context;
    RequestBinding* binding;
};

TEST(Callbacks, InstallBindsTheContextToTheRequest)
{
    FakeRequest f("POST", "/corvane/soap");
    ContextBlockLease lease(&f.request, module_context_layout());
    auto* context = lease.block();
    RequestBinding binding{};
    // The install saves the fparse it finds in previous_fparse and puts the module's own in its
    // place. Bound installs at once, so this test builds the parts by hand to set a known function
    // first.
    context->soap.fparse = library_parse;
    install_soap_callbacks(&f.request, &binding, context);
    EXPECT_EQ(binding.request, &f.request);
    EXPECT_EQ(binding.previous_fparse, library_parse);
    EXPECT_EQ(context->soap.user, &binding);
    EXPECT_EQ(context->soap.frecv, frecv);
    EXPECT_EQ(context->soap.fsend, fsend);
    EXPECT_EQ(context->soap.fparse, fparse);
    EXPECT_EQ(context->soap.fposthdr, fposthdr);
}

// gSOAP hands over one header per call and a null key at the end. Content-Type and Content-Length
// go to fields of the request, SOAPAction replaces an earlier value, Set-Cookie is added beside
// the earlier one, and Status and Server stay out of headers_out.
TEST(Callbacks, ResponseHeadersFromGsoap)
{
    Bound b;
    request_rec* r = &b.f.request;
    EXPECT_EQ(fposthdr(b.soap(), "Status: 200 OK", nullptr), 0);
    fposthdr(b.soap(), "Content-Type", "text/xml; charset=utf-8");
    fposthdr(b.soap(), "SOAPAction", "\"first\"");
    // Table keys are compared without regard to case, so this replaces the row above.
    // apr_table_get returns the first match: had the row been added, "first" would come back.
    fposthdr(b.soap(), "soapaction", "\"second\"");
    fposthdr(b.soap(), "Set-Cookie", "a=1");
    fposthdr(b.soap(), "Set-Cookie", "b=2");
    fposthdr(b.soap(), "Status", "500 Internal Server Error");
    fposthdr(b.soap(), "Server", "gSOAP/2.8");
    fposthdr(b.soap(), "Content-Length", "1234");
    EXPECT_EQ(fposthdr(b.soap(), nullptr, nullptr), 0);

    EXPECT_STREQ(r->content_type, "text/xml; charset=utf-8");
    EXPECT_STREQ(apr_table_get(r->headers_out, "SOAPAction"), "\"second\"");
    // The rows are walked one by one because apr_table_get would show just one of the two cookies.
    const apr_array_header_t* rows = apr_table_elts(r->headers_out);
    std::vector<std::string> cookies;
    for (int i = 0; i < rows->nelts; ++i) {
        const apr_table_entry_t& e = reinterpret_cast<const apr_table_entry_t*>(rows->elts)[i];
        if (std::string(e.key) == "Set-Cookie")
            cookies.push_back(e.val);
        EXPECT_STRNE(e.key, "Server");
        EXPECT_STRNE(e.key, "Status");
    }
    EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(r->clength, 1234);
    EXPECT_EQ(r->status, HTTP_OK);
}

// The status line carries the service's HTTP error status (gSOAP's status of the response) and a 401
// comes with gSOAP's WWW-Authenticate; a fault's status (gSOAP's own code) leaves the status alone.
TEST(Callbacks, StatusLineSetsTheStatusBeforeTheFirstByte)
{
    // gSOAP's status (soap->status) and the status line http_response writes for it.
    struct Case {
        int gsoap_status;
        const char* line;
        int http_status;
    };
    // The expected status is not simply the number in the line: SOAP_FAULT with a 400 line gives
    // 500, SOAP_FILE + 503 with a 503 line gives 500, and SOAP_OK with a 202 line gives HTTP_OK. A
    // plain 401, 403 or 404 in soap->status is kept.
    const Case cases[] = {
        {401, "Status: 401 Unauthorized", 401},
        {403, "Status: 403 Forbidden", 403},
        {404, "Status: 404 Not Found", 404},
        {SOAP_FILE + 503, "Status: 503 Service Unavailable", 500},   // as after soap_serve
        {SOAP_FAULT, "Status: 500 Internal Server Error", 500},      // SOAP 1.1 fault, 1.2 Receiver
        {SOAP_FAULT, "Status: 400 Bad Request", 500},                // SOAP 1.2 Sender fault
        {SOAP_NO_METHOD, "Status: 500 Internal Server Error", 500},  // gSOAP's own error codes
        {SOAP_HTTP_METHOD, "Status: 405 Method Not Allowed", 500},
        {SOAP_FAULT, "HTTP/1.1 500 Internal Server Error", 500},  // a library with an output stream
        {SOAP_OK, "Status: 200 OK", HTTP_OK},
        {SOAP_OK, "Status: 202 Accepted", HTTP_OK},
    };
    for (const Case& c : cases) {
        Bound b;
        b.soap()->status = c.gsoap_status;
        fposthdr(b.soap(), c.line, nullptr);
        if (c.gsoap_status == 401)
            fposthdr(b.soap(), "WWW-Authenticate", "Basic realm=\"Sampler\"");
        fposthdr(b.soap(), nullptr, nullptr);
        EXPECT_EQ(b.f->status, c.http_status) << c.line;
        const char* challenge = apr_table_get(b.f->headers_out, "WWW-Authenticate");
        if (c.gsoap_status == 401)
            EXPECT_STREQ(challenge, "Basic realm=\"Sampler\"");
        else
            EXPECT_EQ(challenge, nullptr);
    }
}

TEST(Callbacks, ContentLengthIsReadAsASigned32BitNumber)
{
    // Reading stops at the first character that is no digit, so "12abc" gives 12 and "abc" gives
    // 0. A sign is kept, and 2147483647 is the largest value a signed 32-bit number holds.
    const std::pair<const char*, apr_off_t> cases[] = {
        {"abc", 0}, {"-5", -5}, {"12abc", 12}, {"2147483647", 2147483647}};
    for (const auto& c : cases) {
        Bound b;
        fposthdr(b.soap(), "Content-Length", c.first);
        EXPECT_EQ(b.f->clength, c.second) << c.first;
    }
}

TEST(Callbacks, NothingHappensWithoutABinding)
{
    Bound b;
    b.soap()->user = nullptr;
    char buffer[8];
    EXPECT_EQ(fposthdr(b.soap(), "Content-Type", "text/xml"), 0);
    EXPECT_EQ(b.f->content_type, nullptr);
    // A non-zero result is an error to gSOAP, so the three bytes count as unsent, whereas the
    // receive below just ends the body with 0.
    EXPECT_EQ(fsend(b.soap(), "abc", 3), 12);
    EXPECT_EQ(frecv(b.soap(), buffer, sizeof buffer), 0u);
    EXPECT_EQ(feed_request_header(b.soap(), "Host", "x"), 0);
    EXPECT_EQ(feed_request_header(nullptr, "Host", "x"), 0);
    EXPECT_EQ(fparse(b.soap()), 0);
    EXPECT_TRUE(b.f.output.empty());
    EXPECT_EQ(b.f.flushes, 0);
}

TEST(Callbacks, SendWritesEveryByteAndFlushesOnce)
{
    Bound b;
    // The bytes run from 0 to 99 and begin with a zero byte, so a send that took the data for a C
    // string would write nothing.
    std::string data(100, '\0');
    for (int i = 0; i < 100; ++i)
        data[i] = static_cast<char>(i);
    EXPECT_EQ(fsend(b.soap(), data.data(), data.size()), 0);
    EXPECT_EQ(b.f.output, data);
    EXPECT_EQ(b.f.flushes, 1);
}

// A failed pass is traced and gSOAP goes on; on an aborted connection the bytes are refused as
// ap_rwrite refuses them, and only the flush goes down the filters.
TEST(Callbacks, FailedSendIsTracedAndIgnored)
{
    struct Case {
        bool aborted;
        size_t output;
        const char* refused;  // the write's trace, or null
    };
    const Case cases[] = {{false, 100, nullptr}, {true, 0, "YEAH sent -1, len: 100, lenoffset 100"}};
    for (const Case& c : cases) {
        vtl::Exception::SetTrace(true);
        Bound b;
        b.f.flush_result = -1;
        b.f.connection.aborted = c.aborted ? 1 : 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(fsend(b.soap(), std::string(100, 'x').data(), 100), 0);
        std::string log = testing::internal::GetCapturedStderr();
        vtl::Exception::SetTrace(false);
        EXPECT_EQ(b.f.output.size(), c.output) << c.aborted;
        EXPECT_EQ(b.f.flushes, 1) << c.aborted;
        EXPECT_NE(log.find("FLUSHED  len: -1"), std::string::npos) << log;
        EXPECT_EQ(log.find("YEAH sent") != std::string::npos, c.refused != nullptr) << log;
        if (c.refused != nullptr) {
            EXPECT_NE(log.find(c.refused), std::string::npos) << log;
        }
    }
}

// Names match in ASCII without regard to case; a byte that differs from a letter's other case by the
// same bit, a longer or shorter name, or a name past the longest known one does not.
TEST(HeaderNames, KnownNamesMatchInAnyCaseAndNothingElse)
{
    using soapheaders::Header;
    const std::pair<const char*, Header> cases[] = {
        {"Host", Header::Host},
        {"hOST", Header::Host},
        {"Cookie", Header::Cookie},
        {"status", Header::Status},
        {"soapaction", Header::SoapAction},
        {"SET-COOKIE", Header::SetCookie},
        {"Content-Type", Header::ContentType},
        {"AUTHORIZATION", Header::Authorization},
        {"content-length", Header::ContentLength},
        {"Www-Authenticate", Header::WwwAuthenticate},
        {"transfer-encoding", Header::TransferEncoding},
        {"Access-Control-Request-Headers", Header::CorsHeaders},
        {"ACCESS-CONTROL-REQUEST-METHOD", Header::CorsMethod},
        {"Access-Control-Request-Headerz", Header::Other},
        {"Access-Control-Request-Headers-X-", Header::Other},  // past the longest known name
        {"Content\x0dType", Header::Other},                    // '-' | 0x20 would be '-'; '\r' | 0x20 is '-' too
        {"Content_Type", Header::Other},
        {"Hos", Header::Other},
        {"Hostx", Header::Other},
        {"H\xcfst", Header::Other},  // 'O' with the top bit set
        {"Content-Lengthy", Header::Other},
        {"WWW-Authenticatex", Header::Other},
        {"", Header::Other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(soapheaders::header_of(c.first), c.second) << c.first;
}

TEST(HeaderFeed, OnlyTheHeadersGsoapNeedsReachItsParser)
{
    Bound b;
    const char* names[] = {"SOAPAction", "content-type",  "STATUS",  "Content-Length",     "Accept",
                           "Cookie",     "authorization", "X-Other", "Proxy-Authorization"};
    // The result is 1 for a header that is held back too, so parsed_headers has to tell what the
    // parser saw. Cookie is held back because of Bound's default path.
    for (const char* name : names)
        EXPECT_EQ(feed_request_header(b.soap(), name, "v"), 1) << name;
    std::vector<std::string> seen;
    for (const auto& h : parsed_headers)
        seen.push_back(h.first);
    // Authorization fills gSOAP's userid and passwd (and a plugin's digest fields); a proxy's
    // credentials are not the service's.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"SOAPAction", "content-type", "STATUS", "Content-Length", "authorization"}));
}

// The path must match as a whole but in any case: /CORVANE/Locator lets the cookie through, while
// the trailing slash in /corvane/locator/ makes it another path.
TEST(HeaderFeed, CookiesReachTheParserOnlyOnTheLocatorPath)
{
    const std::pair<const char*, bool> cases[] = {
        {"/corvane/locator", true}, {"/CORVANE/Locator", true}, {"/corvane/soap", false}, {"/corvane/locator/", false}};
    for (const auto& c : cases) {
        Bound b(c.first);
        EXPECT_EQ(feed_request_header(b.soap(), "Cookie", "session=1"), 1);
        EXPECT_EQ(parsed_headers.size(), c.second ? 1u : 0u) << c.first;
    }
}

TEST(HeaderFeed, HostFillsTheAddressFields)
{
    Bound b("/corvane/soap");
    b.f->hostname = apr_pstrdup(b.f.pool, "myhost.example");
    b.f.server_port = 8080;
    b.f.connection.local_ip = apr_pstrdup(b.f.pool, "10.1.2.3");
    b.f.connection.client_ip = apr_pstrdup(b.f.pool, "::1");
    EXPECT_EQ(feed_request_header(b.soap(), "Host", "myhost.example:8080"), 1);
    EXPECT_STREQ(b.soap()->endpoint, "http://myhost.example:8080/corvane/soap");
    EXPECT_STREQ(b.soap()->path, "/corvane/soap");
    EXPECT_STREQ(b.soap()->host, "myhost.example");
    EXPECT_EQ(b.soap()->port, 8080);
    EXPECT_STREQ(b.context->server_ip, "10.1.2.3");
    EXPECT_STREQ(b.context->client_ip, "::1");
    EXPECT_TRUE(parsed_headers.empty());

    // No port from the web server: the server record's.
    Bound d;
    d.f.server_port = 0;
    d.f.server.port = 8443;
    feed_request_header(d.soap(), "Host", "h");
    EXPECT_EQ(d.soap()->port, 8443);
}

// A text that does not fit its field leaves it empty; nothing is written past the field.
TEST(HeaderFeed, TextsThatDoNotFitLeaveTheirFieldEmpty)
{
    Bound b("/corvane/soap");
    const std::string long_host(5000, 'h');
    b.f->hostname = apr_pstrdup(b.f.pool, long_host.c_str());
    b.f.connection.client_ip = apr_pstrdup(b.f.pool, "2001:0db8:85a3:0000:0000:8a2e:0370:7334");
    b.f.connection.local_ip = apr_pstrdup(b.f.pool, "255.255.255.255");
    // The block starts zero-filled, so without these letters a field that was not touched would
    // read as empty too.
    memset(b.soap()->endpoint, 'E', sizeof b.soap()->endpoint);
    memset(b.soap()->host, 'H', sizeof b.soap()->host);
    memset(b.context->client_ip, 'C', sizeof b.context->client_ip);
    char* after_host = b.soap()->host + sizeof b.soap()->host;
    const char guard = *after_host;
    feed_request_header(b.soap(), "Host", long_host.c_str());
    EXPECT_STREQ(b.soap()->endpoint, "");
    EXPECT_STREQ(b.soap()->host, "");
    EXPECT_STREQ(b.soap()->path, "/corvane/soap");
    EXPECT_STREQ(b.context->client_ip, "");
    EXPECT_STREQ(b.context->server_ip, "255.255.255.255");
    EXPECT_EQ(*after_host, guard);

    // The longest texts that fit: 1023 and 19 characters.
    Bound f("/p");
    const std::string host_1023(1023, 'a');
    f.f->hostname = apr_pstrdup(f.f.pool, host_1023.c_str());
    f.f.connection.client_ip = apr_pstrdup(f.f.pool, "1234567890123456789");
    const std::string value(1023 - strlen("http://") - strlen("/p"), 'v');
    feed_request_header(f.soap(), "Host", value.c_str());
    EXPECT_EQ(strlen(f.soap()->endpoint), 1023u);
    EXPECT_EQ(std::string(f.soap()->host), host_1023);
    EXPECT_STREQ(f.context->client_ip, "1234567890123456789");
    // One character more makes 1024 and leaves no room for the closing zero. The endpoint that the
    // previous call filled is emptied, not kept.
    feed_request_header(f.soap(), "Host", (value + "v").c_str());
    EXPECT_STREQ(f.soap()->endpoint, "");
}

TEST(Receive, HeadersAreFedOnceBeforeTheFirstByteEvenForAnEmptyBody)
{
    Bound b;
    b.f.header("Content-Type", "text/xml");
    b.f.header("Accept", "*/*");
    // With 0 bytes left the receive does not ask the input filters, so get_brigade_calls stays 0,
    // but the headers still go through first.
    b.f->remaining = 0;
    char buffer[16];
    EXPECT_EQ(frecv(b.soap(), buffer, sizeof buffer), 0u);
    // Accept is held back, which leaves one of the two headers. headers_fed then keeps the second
    // call from feeding it again.
    EXPECT_EQ(parsed_headers.size(), 1u);
    EXPECT_EQ(b.binding->headers_fed, 1);
    EXPECT_EQ(b.f.get_brigade_calls, 0);
    EXPECT_EQ(frecv(b.soap(), buffer, sizeof buffer), 0u);
    EXPECT_EQ(parsed_headers.size(), 1u);
}

TEST(Receive, ChunkedBodyReachesGsoapInFull)
{
    Bound b;
    b.f.header("Transfer-Encoding", "chunked");
    b.f->read_chunked = 1;
    b.f->remaining = 0;
    b.f.input.push_back({InputStep::Data, "<a>", 0});
    b.f.input.push_back({InputStep::Data, "text", 0});
    b.f.input.push_back({InputStep::DataThenEos, "</a>", 0});
    std::string body;
    char buffer[5];
    // A receive may return fewer bytes than the buffer holds, as with these pieces of 3, 4 and 4,
    // so 0 alone marks the end.
    for (size_t n; (n = frecv(b.soap(), buffer, sizeof buffer)) > 0;)
        body.append(buffer, n);
    EXPECT_EQ(body, "<a>text</a>");
    EXPECT_EQ(b.f->remaining, -1);
    EXPECT_EQ(b.context->read_brigade, nullptr);
}

TEST(Receive, FailedReadEndsTheBodyWithAWarning)
{
    Bound b;
    // The log still shows 50 after ten bytes came in: a read of data does not count remaining
    // down.
    b.f->remaining = 50;
    b.f.input.push_back({InputStep::Data, "0123456789", 0});
    b.f.input.push_back({InputStep::Fail, "", APR_TIMEUP});
    char buffer[10];
    EXPECT_EQ(frecv(b.soap(), buffer, sizeof buffer), 10u);
    EXPECT_NE(b.context->read_brigade, nullptr);  // filled the buffer exactly: held
    testing::internal::CaptureStderr();
    // A mark to show that the failed call itself writes the zero byte, so the buffer read as text
    // is empty.
    buffer[0] = 'x';
    EXPECT_EQ(frecv(b.soap(), buffer, sizeof buffer), 0u);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(b.context->read_brigade, nullptr);
    // The reader's line for the failure, with httpd's text for the status, the client and the path.
    EXPECT_NE(log.find("ap_get_client_block_ex: ap_get_brigade failed, result = " + std::to_string(APR_TIMEUP) +
                       " (The timeout specified has expired), client 127.0.0.1, path /corvane/soap"),
              std::string::npos)
        << log;
    // Before it, the line operators search for, with the result and what remained before and after.
    const size_t frecv_line = log.find(
        "Error in frecv calling ap_get_client_block_ex, nRet = -1, remaining (before) = 50, "
        "remaining (after) = 50");
    EXPECT_NE(frecv_line, std::string::npos) << log;
    EXPECT_LT(frecv_line, log.find("ap_get_client_block_ex: ap_get_brigade failed")) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

TEST(Receive, FilterThatAnsweredTheRequestIsNotLoggedAgain)
{
    // An input filter that answered the request itself (httpd's 413 past LimitRequestBody) has
    // logged it: the receive ends the body without a line of its own.
    Bound b;
    b.f->remaining = 50;
    // The status alone sets this apart from the failed read above; gSOAP sees the same 0 in both.
    b.f.input.push_back({InputStep::Fail, "", AP_FILTER_ERROR});
    char buffer[10];
    testing::internal::CaptureStderr();
    EXPECT_EQ(frecv(b.soap(), buffer, sizeof buffer), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace

// A plugin's fparse wrapper runs around the module's header feed, in the first receive call; a parse
// function that reads again, or gSOAP's own one put back, cannot make the feed recurse or read the body.
int (*wrapped_parse)(struct soap*) = nullptr;
std::vector<std::string> parse_events;

// Hooks fparse as a plugin does: it calls the function it found there and returns its result, so
// wrapped_parse must be set first. The counts before and after show whether the headers arrived
// within that call.
int wrapping_parse(struct soap* soap)
{
    parse_events.push_back("wrapper before, " + std::to_string(parsed_headers.size()) + " headers");
    const int result = wrapped_parse(soap);
    parse_events.push_back("wrapper after, " + std::to_string(parsed_headers.size()) + " headers");
    return result;
}

// Calls back into frecv while frecv is running the parse function. Without a guard the two would
// call each other without end; a single event shows that the inner call returned.
int reading_parse(struct soap* soap)
{
    char buffer[4];
    parse_events.push_back("reads " + std::to_string(frecv(soap, buffer, sizeof buffer)));
    return SOAP_OK;
}

int failing_parse(struct soap*)
{
    return SOAP_EOM;
}

TEST(Receive, HeadersGoThroughTheContextsParseChainOnce)
{
    {
        Bound b;
        b.f->remaining = 0;
        b.f.header("SOAPAction", "\"x\"");
        wrapped_parse = b.soap()->fparse;  // the module's
        b.soap()->fparse = wrapping_parse;
        parse_events.clear();
        char buffer[8];
        EXPECT_EQ(frecv(b.soap(), buffer, sizeof buffer), 0u);
        EXPECT_EQ(frecv(b.soap(), buffer, sizeof buffer), 0u);
        // One pair of events after two receive calls means the chain ran once. The step from 0
        // headers to 1 places the feed inside the wrapped call.
        EXPECT_EQ(parse_events, (std::vector<std::string>{"wrapper before, 0 headers", "wrapper after, 1 headers"}));
        EXPECT_EQ(fparse(b.soap()), 0);  // gSOAP's own later call feeds nothing again
        EXPECT_EQ(parsed_headers.size(), 1u);
    }
    {
        Bound b;
        b.f->remaining = 0;
        b.f.header("SOAPAction", "\"x\"");
        b.soap()->fparse = reading_parse;  // does not pass the call on, and reads
        parse_events.clear();
        char buffer[8];
        EXPECT_EQ(frecv(b.soap(), buffer, sizeof buffer), 0u);
        EXPECT_EQ(parse_events, (std::vector<std::string>{"reads 0"}));
        EXPECT_EQ(parsed_headers.size(), 1u);  // fed all the same
    }
    {
        Bound b;
        b.f.header("SOAPAction", "\"x\"");
        // With fparse equal to previous_fparse nothing wraps the module's feed, so the receive
        // feeds the headers itself and leaves this function uncalled, which would otherwise read
        // from within the parse.
        b.binding->previous_fparse = reading_parse;  // gSOAP's own, as soap_init set it
        b.soap()->fparse = reading_parse;            // and put back after the module's install
        parse_events.clear();
        char buffer[8];
        EXPECT_EQ(frecv(b.soap(), buffer, sizeof buffer), 0u);
        EXPECT_TRUE(parse_events.empty());
        EXPECT_EQ(parsed_headers.size(), 1u);
    }
    {
        Bound b;
        b.soap()->fparse = failing_parse;
        char buffer[8];
        // A parse error ends the body with 0 as an empty body does; the code kept in soap->error
        // tells the two apart.
        EXPECT_EQ(frecv(b.soap(), buffer, sizeof buffer), 0u);
        EXPECT_EQ(b.soap()->error, SOAP_EOM);
    }
}

// -- methods beside POST, for gSOAP's own parser and the handlers' answers ------------------------------

TEST(MethodHandler, RequestHeadCarriesTheRequestLineAndTheFedHeaders)
{
    FakeRequest f("PUT", "/rest/items/a");
    f->unparsed_uri = apr_pstrdup(f.pool, "/rest/items/a?x=1%20y");
    f.header("Host", "example.org:8080");
    f.header("Content-Type", "text/plain");
    f.header("Content-Length", "5");
    f.header("Accept", "*/*");
    f.header("Cookie", "s=1");  // fed on the locator path only
    f.header("Transfer-Encoding", "chunked");
    f.header("Origin", "https://app.example");
    size_t length = 0;
    const char* head = gsoap_request_head(&f.request, &length);
    EXPECT_EQ(std::string(head, length),
              "PUT /rest/items/a?x=1%20y HTTP/1.1\r\nHost: example.org:8080\r\nContent-Type: text/plain\r\n"
              "Content-Length: 5\r\nTransfer-Encoding: chunked\r\nOrigin: https://app.example\r\n\r\n");
}

TEST(MethodHandler, HeadThenChunkedBodyFramedAgain)
{
    Bound b("/rest/items/a", "PUT");
    b.binding->method_handler = true;
    b.binding->request_head = "PUT /x HTTP/1.1\r\n\r\n";
    b.binding->request_head_length = strlen(b.binding->request_head);
    b.f->read_chunked = 1;
    b.f->remaining = 0;
    b.f.input.push_back({InputStep::Data, "hello", 0});
    b.f.input.push_back({InputStep::DataThenEos, " world!", 0});
    std::string seen;
    char buffer[64];
    for (size_t n; (n = frecv(b.soap(), buffer, 10)) > 0;)  // the head in pieces of gSOAP's buffer size
        seen.append(buffer, n);
    EXPECT_EQ(seen, "PUT /x HTTP/1.1\r\n\r\n");
    for (size_t n; (n = frecv(b.soap(), buffer, sizeof buffer)) > 0;)
        seen.append(buffer, n);
    EXPECT_EQ(seen, "PUT /x HTTP/1.1\r\n\r\n5\r\nhello\r\n7\r\n world!\r\n0\r\n\r\n");
    EXPECT_TRUE(parsed_headers.empty());  // gSOAP's own parser reads the head
}

TEST(MethodHandler, AnswerKeepsTheHandlersStatusAndHeaders)
{
    Bound b("/rest/items/a", "DELETE");
    b.binding->method_handler = true;
    request_rec* r = &b.f.request;
    fposthdr(b.soap(), "Status: 204 No Content", nullptr);
    fposthdr(b.soap(), "Location", "http://example.org/next");
    fposthdr(b.soap(), "Server", "gSOAP/2.8");
    fposthdr(b.soap(), "X-Frame-Options", "SAMEORIGIN");
    fposthdr(b.soap(), "Content-Type", "application/json");
    fposthdr(b.soap(), "Content-Length", "0");
    fposthdr(b.soap(), "Connection", "close");
    fposthdr(b.soap(), "Keep-Alive", "timeout=5");
    fposthdr(b.soap(), "Status: 500 Internal Server Error", nullptr);  // only the first status line counts
    fposthdr(b.soap(), nullptr, nullptr);
    EXPECT_EQ(r->status, 204);
    EXPECT_EQ(b.binding->announced_status, 204);
    EXPECT_STREQ(apr_table_get(r->headers_out, "Location"), "http://example.org/next");
    EXPECT_STREQ(apr_table_get(r->headers_out, "X-Frame-Options"), "SAMEORIGIN");
    EXPECT_STREQ(r->content_type, "application/json");
    EXPECT_EQ(r->clength, 0);
    for (const char* dropped : {"Server", "Connection", "Keep-Alive"})
        EXPECT_EQ(apr_table_get(r->headers_out, dropped), nullptr) << dropped;
}

TEST(MethodHandler, StatusOfTheAnswer)
{
    struct Case {
        int announced, error, current, expected;
    } cases[] = {
        {204, SOAP_STOP, 200, 204}, {404, 404, 200, 404},     {405, SOAP_GET_METHOD, 200, 405},
        {0, SOAP_STOP, 200, 200},   {0, SOAP_EOM, 200, 500},  {0, 0, 200, 200},
        {0, 403, 200, 403},         {201, SOAP_OK, 200, 201},
    };
    for (const Case& c : cases)
        EXPECT_EQ(soapmodes::http_status_for_method(c.announced, c.error, c.current), c.expected)
            << c.announced << " " << c.error;
}
