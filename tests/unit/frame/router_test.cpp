// The router and the handler guard in-process: routing decisions, the COM apartment balance on every
// path, Last-Modified on OK, and the guard's three kinds of exception. httpd's own functions are the
// small doubles of tests/unit/doubles; everything else is the module's real code.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <apr_general.h>
#include <apr_hooks.h>
#include <apr_optional_hooks.h>
#include <gtest/gtest.h>

#include <httpd.h>
#include <http_config.h>
#include <apr_date.h>

#include "Apache2GSoapModule.h"
#include "frame/MessagePage.h"
#include "config/ModuleConfig.h"
#include "config/StartupCheck.h"
#include "lifecycle/RunFolder.h"
#include "lifecycle/ServerLifecycle.h"
#include "platform/win32.h"
#include "tests/unit/doubles/httpd_doubles.h"

using doubles::FakeRequest;

namespace {

// Reads what the core library records on standard error while it lives.
class StderrCapture {
public:
    // Flushes first so that text already buffered goes to the real standard error, keeps a
    // duplicate of that descriptor, then points descriptor 2 at a pipe. Nothing reads the pipe
    // until finish(), so the captured output must fit in the pipe's buffer.
    StderrCapture()
    {
        fflush(stderr);
        saved_ = dup(2);
        if (pipe(pipe_) != 0)
            abort();
        dup2(pipe_[1], 2);
    }
    // Must be called once per capture: only this puts standard error back and closes the
    // descriptors, as there is no destructor.
    std::string finish()
    {
        fflush(stderr);
        // Replacing descriptor 2 and closing pipe_[1] removes both write ends. The read loop below
        // ends only when none is left open; otherwise it would wait for ever.
        dup2(saved_, 2);
        close(saved_);
        close(pipe_[1]);
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipe_[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        close(pipe_[0]);
        return text;
    }

private:
    int saved_;
    int pipe_[2];
};

// A service library's slots, as apache_init_soap_interface would fill them; soap_serve can throw.
enum class Throw { Nothing, VentrelException, BadAlloc, Other };
Throw g_throw = Throw::Nothing;
// Counts calls of test_init, the sign that a request reached the service and did not just get an
// answer.
int g_init_calls = 0;

void test_init(SoapContextBlock*)
{
    ++g_init_calls;
}
void test_serve(SoapContextBlock*)
{
    // Each throwing case uses a different type: the library's own exception, a standard one, and
    // an int, which no handler for a class type catches.
    switch (g_throw) {
    case Throw::VentrelException: throw vtl::Exception(W16("service failed %d"), 7);
    case Throw::BadAlloc: throw std::bad_alloc();
    case Throw::Other: throw 42;
    case Throw::Nothing: break;
    }
}
void test_noop(SoapContextBlock*) {}

// Sets up what httpd would give the handler: a module index and a per-directory configuration
// vector, here with the one slot that index 0 selects. The service interface is filled with the
// test functions above, so a POST runs them instead of a real library. Each FakeRequest has its
// own pool, separate from the one that holds the configuration.
class Router : public ::testing::Test {
protected:
    void SetUp() override
    {
        apr_initialize();
        apr_pool_create(&pool_, nullptr);
        apache2gsoapmodule.module_index = 0;
        config_ = create_module_config(pool_);
        config_->libraries->loaded = true;  // a bound list, as after a successful load
        ServiceInterface* si = config_->libraries->service_interface;
        si->soap_init = test_init;
        si->soap_serve = test_serve;
        si->soap_end = test_noop;
        si->soap_done = test_noop;
        vector_[0] = config_;
        g_throw = Throw::Nothing;
        g_init_calls = 0;
    }
    void TearDown() override { apr_pool_destroy(pool_); }

    // Needed before gsoap_handler runs: a new FakeRequest has a null per_dir_config, so no
    // configuration could be found through it.
    void bind(FakeRequest& f) { f->per_dir_config = reinterpret_cast<ap_conf_vector_t*>(vector_); }

    apr_pool_t* pool_ = nullptr;
    ModuleConfig* config_ = nullptr;
    void* vector_[1] = {nullptr};
};

struct RouteCase {
    const char* method;
    const char* path;
    const char* query;
    int result;
    const char* message;  // the page's message; null when nothing is written
};

class RouterTable : public Router, public ::testing::WithParamInterface<RouteCase> {};

// Runs one row through the handler and checks result, apartment depth, page and Last-Modified
// together. A row with OK and no message, as the accepted HEAD rows have, gets no check of its
// output here; HeaderOnlyRequestIsAnsweredAtOnceWithoutTheApartment checks for an empty one.
TEST_P(RouterTable, RoutesByMethodPathAndQuery)
{
    const RouteCase& c = GetParam();
    FakeRequest f(c.method, c.path, c.query);
    bind(f);
    int result = gsoap_handler(&f.request);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(CoApartmentDepth(), 0) << "the apartment is left once on every path";
    if (c.message != nullptr) {
        std::string expected = std::string("<p>Message: ") + c.message + "</p>";
        EXPECT_NE(f.output.find(expected), std::string::npos) << f.output;
        EXPECT_STREQ(f->content_type, "text/html");
    } else if (c.result == DECLINED) {
        EXPECT_EQ(f.output, "");
    }
    if (c.result == OK)
        EXPECT_NE(apr_table_get(f->headers_out, "Last-Modified"), nullptr);
    else
        EXPECT_EQ(apr_table_get(f->headers_out, "Last-Modified"), nullptr);
}

// The greeting rows show that paths match whatever their case and that the page repeats the path
// as it was sent, while a trailing slash or an extra letter is declined. Method matching is
// case-sensitive: "post" on /corvane/log gets the greeting and on /corvane/soap is declined, where
// "POST" goes to the service. For /corvane/spawndaemon the rows mark a boundary in the query:
// "abcd" is declined, "abcde" is accepted under HEAD.
INSTANTIATE_TEST_SUITE_P(
    Table, RouterTable,
    ::testing::Values(
        RouteCase{"GET", "/CORVANE/LOG", nullptr, OK, "Hello from the /CORVANE/LOG service at 127.0.0.1:"},
        RouteCase{"GET", "/Corvane/Log", "x=1", OK, "Hello from the /Corvane/Log service at 127.0.0.1:"},
        RouteCase{"GET", "/corvane/log/", nullptr, DECLINED, nullptr},
        RouteCase{"GET", "/corvane/logs", nullptr, DECLINED, nullptr},
        RouteCase{"GET", "/corvane/locator", "wsdl", OK, "Hello from the /corvane/locator service at 127.0.0.1:"},
        RouteCase{"GET", "/corvane/service/m/abc", nullptr, OK,
                  "Hello from the /corvane/service/m/abc service at 127.0.0.1:"},
        RouteCase{"GET", "/corvane/service/m/abc", "wsdl&x=1", OK,
                  "Hello from the /corvane/service/m/abc service at 127.0.0.1:"},
        RouteCase{"GET", "/corvane/protocol", "wsdlx", OK, "Hello from the /corvane/protocol service at 127.0.0.1:"},
        RouteCase{"post", "/corvane/log", nullptr, OK, "Hello from the /corvane/log service at 127.0.0.1:"},
        RouteCase{"post", "/corvane/soap", nullptr, DECLINED, nullptr},
        RouteCase{"GET", "/index.html", nullptr, DECLINED, nullptr},
        RouteCase{"GET", "/corvane/spawndaemon", nullptr, DECLINED, nullptr},
        RouteCase{"GET", "/corvane/spawndaemon", "abcd", DECLINED, nullptr},
        RouteCase{"GET", "/corvane/toggle_mirrorerrorlogx", nullptr, DECLINED, nullptr},
        RouteCase{"DELETE", nullptr, nullptr, DECLINED, nullptr},
        // HEAD: the header-only answer where GET takes a route, declined (httpd's answer) elsewhere.
        RouteCase{"HEAD", "/Corvane/Log", nullptr, OK, nullptr},
        RouteCase{"HEAD", "/corvane/service/m/abc", "wsdl", OK, nullptr},
        RouteCase{"HEAD", "/corvane/xservice/abc", nullptr, OK, nullptr},
        RouteCase{"HEAD", "/clientinstall/clientinstall.js", nullptr, OK, nullptr},
        RouteCase{"HEAD", "/corvane/spawndaemon", "abcde", OK, nullptr},
        RouteCase{"HEAD", "/corvane/spawndaemon", "abcd", DECLINED, nullptr},
        RouteCase{"HEAD", "/corvane/soap", nullptr, DECLINED, nullptr},
        RouteCase{"HEAD", "/index.html", nullptr, DECLINED, nullptr},
        RouteCase{"HEAD", "/corvane/logs", nullptr, DECLINED, nullptr},
        RouteCase{"HEAD", nullptr, nullptr, DECLINED, nullptr}));

TEST_F(Router, HeaderOnlyRequestIsAnsweredAtOnceWithoutTheApartment)
{
    FakeRequest f("HEAD", "/corvane/toggle_mirrorerrorlog");
    bind(f);
    // A list that cannot load: the request would be declined if the loader ran for it.
    LibraryEntry* entry = static_cast<LibraryEntry*>(apr_pcalloc(pool_, sizeof(LibraryEntry)));
    entry->pool = pool_;
    entry->path = "/nonexistent/library.so";
    entry->is_service_library = true;
    library_list_add(config_->libraries, entry);
    EXPECT_EQ(gsoap_handler(&f.request), OK);
    EXPECT_EQ(f.output, "");  // the route did not run
    EXPECT_EQ(CoApartmentDepth(), 0);
    const char* last_modified = apr_table_get(f->headers_out, "Last-Modified");
    ASSERT_NE(last_modified, nullptr);
    char expected[APR_RFC822_DATE_LEN];
    // For a header-only answer the date is the request's own time, so the expected text is built
    // from the same request_time value and does not depend on the clock.
    apr_rfc822_date(expected, f->request_time);
    EXPECT_STREQ(last_modified, expected);
}

// The test enters an apartment itself, so the depth is 1 before the handler runs and must be 1
// after: 0 would mean that the handler left the caller's apartment too, 2 that it never left its
// own.
TEST_F(Router, AnApartmentTheThreadIsAlreadyInIsLeftOnceToo)
{
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    FakeRequest f("GET", "/corvane/log");
    bind(f);
    EXPECT_EQ(gsoap_handler(&f.request), OK);
    EXPECT_EQ(CoApartmentDepth(), 1);
    CoUninitialize();
}

// Includes /corvane/log, which answers a GET with the greeting: the result OK alone would not show
// where the request went, so the count of test_init calls must reach 3, one per path.
TEST_F(Router, PostGoesToTheServiceWhateverThePath)
{
    for (const char* path : {"/corvane/soap", "/index.html", "/corvane/log"}) {
        FakeRequest f("POST", path);
        bind(f);
        f.header("Content-Length", "5");
        // "<x/>" and the newline are 5 bytes, matching the Content-Length header; end-of-stream
        // comes in the same call as the last byte.
        f.input.push_back({doubles::InputStep::DataThenEos, "<x/>\n", 0});
        EXPECT_EQ(gsoap_handler(&f.request), OK) << path;
        EXPECT_EQ(CoApartmentDepth(), 0);
    }
    EXPECT_EQ(g_init_calls, 3);
}

TEST_F(Router, PostWithoutABoundServiceIsDeclined)
{
    // A null soap_init alone stands for no bound service; the other three slots stay filled.
    config_->libraries->service_interface->soap_init = nullptr;
    FakeRequest f("POST", "/corvane/soap");
    bind(f);
    f.header("Content-Length", "5");
    f.input.push_back({doubles::InputStep::DataThenEos, "<x/>\n", 0});
    EXPECT_EQ(gsoap_handler(&f.request), DECLINED);
    EXPECT_EQ(CoApartmentDepth(), 0);
}

// The table above has /corvane/log answered with OK while the list counts as loaded. Here it is
// marked unloaded and given an entry whose file does not exist, so the handler has to load first,
// and the failure decides the result for the three paths.
TEST_F(Router, AFailingLoadDeclinesEvenTheGreetingPaths)
{
    LibraryEntry* entry = static_cast<LibraryEntry*>(apr_pcalloc(pool_, sizeof(LibraryEntry)));
    entry->pool = pool_;
    entry->path = "/nonexistent/library.so";
    entry->is_service_library = true;
    config_->libraries->loaded = false;
    library_list_add(config_->libraries, entry);
    for (const char* path : {"/corvane/log", "/corvane/view_mirrorerrorlog", "/clientinstall/clientinstall.js"}) {
        FakeRequest f("GET", path);
        bind(f);
        StderrCapture capture;
        EXPECT_EQ(gsoap_handler(&f.request), DECLINED) << path;
        capture.finish();
        EXPECT_EQ(f.output, "");
        EXPECT_EQ(CoApartmentDepth(), 0);
    }
}

struct GuardCase {
    Throw kind;
    const char* logged;
};

class Guard : public Router, public ::testing::WithParamInterface<GuardCase> {};

// OK with status 500 means that the handler took the request and reported the failure in the
// status itself, leaving httpd no other handler to try. Last-Modified must stay unset, though a
// normal OK carries it.
TEST_P(Guard, EndsEveryExceptionWithOneMessageAndStatus500)
{
    g_throw = GetParam().kind;
    FakeRequest f("POST", "/corvane/soap");
    bind(f);
    f.header("Content-Length", "5");
    f.input.push_back({doubles::InputStep::DataThenEos, "<x/>\n", 0});
    StderrCapture capture;
    int result = gsoap_handler(&f.request);
    std::string logged = capture.finish();
    EXPECT_EQ(result, OK);
    EXPECT_EQ(f->status, HTTP_INTERNAL_SERVER_ERROR);
    EXPECT_EQ(apr_table_get(f->headers_out, "Last-Modified"), nullptr);
    EXPECT_EQ(CoApartmentDepth(), 0);
    EXPECT_NE(logged.find(GetParam().logged), std::string::npos) << logged;
    // Counts line ends, so a second message for the same exception would make the count 2 and
    // fail.
    size_t lines = 0;
    for (char ch : logged)
        lines += ch == '\n';
    EXPECT_EQ(lines, 1u) << logged;
}

// Throw::Nothing is left out, since it raises nothing. The three texts differ, so each row also
// shows which kind of exception was recognised.
INSTANTIATE_TEST_SUITE_P(Kinds, Guard,
                         ::testing::Values(GuardCase{Throw::VentrelException,
                                                     "gsoap_handler: Ventrel exception caught"},
                                           GuardCase{Throw::BadAlloc, "gsoap_handler: Out of memory"},
                                           GuardCase{Throw::Other, "gsoap_handler: Severe error caught"}));

TEST_F(Router, GuardKeepsTheStatusOnceTheHeadersHaveGoneOut)
{
    g_throw = Throw::Other;
    FakeRequest f("POST", "/corvane/soap");
    bind(f);
    f.header("Content-Length", "5");
    f.input.push_back({doubles::InputStep::DataThenEos, "<x/>\n", 0});
    // Stands for headers already sent, as ap_rflush marks it after a successful flush. A new
    // status can no longer reach the client then, so it must keep the HTTP_OK that FakeRequest
    // set.
    f->sent_bodyct = 1;
    StderrCapture capture;
    EXPECT_EQ(gsoap_handler(&f.request), OK);
    capture.finish();
    EXPECT_EQ(f->status, HTTP_OK);
}

TEST(ModuleFrame, RecordAndHookRegistration)
{
    EXPECT_EQ(apache2gsoapmodule.version, MODULE_MAGIC_NUMBER_MAJOR);
    EXPECT_EQ(apache2gsoapmodule.minor_version, MODULE_MAGIC_NUMBER_MINOR);
    EXPECT_STREQ(apache2gsoapmodule.name, "Apache2GSoapModule.cpp");
    EXPECT_EQ(apache2gsoapmodule.magic, MODULE_MAGIC_COOKIE);
    EXPECT_EQ(apache2gsoapmodule.cmds, gsoap_directives);
    EXPECT_EQ(apache2gsoapmodule.create_dir_config, gsoap_create_dir_config);
    EXPECT_EQ(apache2gsoapmodule.merge_dir_config, gsoap_merge_dir_config);
    EXPECT_EQ(apache2gsoapmodule.create_server_config, gsoap_create_server_config);
    EXPECT_EQ(apache2gsoapmodule.merge_server_config, gsoap_merge_server_config);

    doubles::registered_hooks.clear();
    // httpd makes its configuration pool the hooks' pool before it registers them; the optional
    // hook of mod_status is kept there.
    apr_initialize();
    apr_pool_t* hook_pool = nullptr;
    ASSERT_EQ(apr_pool_create(&hook_pool, nullptr), APR_SUCCESS);
    apr_hook_global_pool = hook_pool;
    apache2gsoapmodule.register_hooks(nullptr);
    const apr_array_header_t* status_hooks = apr_optional_hook_get("status_hook");
    ASSERT_NE(status_hooks, nullptr);
    EXPECT_EQ(status_hooks->nelts, 1);
    // Then the parent's set-up before the children start (the server-wide mirror switch, the run
    // folder for httpd's User, the service counters' segment) and the counters' count at each
    // request's end; then the service libraries tried once at start-up and in configtest.
    ASSERT_EQ(doubles::registered_hooks.size(), 8u);
    // The positions follow the order of registration, so a hook added in between shifts the later
    // indexes and changes the count of 8.
    EXPECT_STREQ(doubles::registered_hooks[0].kind, "child_init");
    EXPECT_STREQ(doubles::registered_hooks[1].kind, "handler");
    EXPECT_STREQ(doubles::registered_hooks[2].kind, "post_config");
    EXPECT_EQ(doubles::registered_hooks[2].function, reinterpret_cast<void*>(gsoap_post_config));
    EXPECT_STREQ(doubles::registered_hooks[3].kind, "post_config");
    EXPECT_EQ(doubles::registered_hooks[3].function, reinterpret_cast<void*>(gsoap_prepare_run_folder));
    EXPECT_STREQ(doubles::registered_hooks[4].kind, "post_config");
    EXPECT_STREQ(doubles::registered_hooks[5].kind, "log_transaction");
    EXPECT_EQ(doubles::registered_hooks[1].function, reinterpret_cast<void*>(gsoap_handler));
    EXPECT_STREQ(doubles::registered_hooks[6].kind, "post_config");
    EXPECT_EQ(doubles::registered_hooks[6].function, reinterpret_cast<void*>(gsoap_check_libraries_at_start));
    EXPECT_STREQ(doubles::registered_hooks[7].kind, "test_config");
    EXPECT_EQ(doubles::registered_hooks[7].function, reinterpret_cast<void*>(gsoap_check_libraries_at_test));
    for (const auto& hook : doubles::registered_hooks)
        EXPECT_EQ(hook.order, APR_HOOK_MIDDLE) << hook.kind;
    // Cleared before the pool is destroyed, so the global does not point at freed memory.
    apr_hook_global_pool = nullptr;
    apr_pool_destroy(hook_pool);
}

extern "C" BOOL DllMain(HINSTANCE, DWORD, void*);

TEST(ModuleFrame, EntryPointRemovesPerl5LibForEveryReason)
{
    for (DWORD reason : {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH, DLL_PROCESS_DETACH}) {
        // Set again on each pass, because the call before removed it; otherwise the later reasons
        // would pass without doing anything.
        setenv("PERL5LIB", "/some/perl", 1);
        EXPECT_EQ(DllMain(nullptr, reason, nullptr), TRUE);
        EXPECT_EQ(getenv("PERL5LIB"), nullptr);
    }
}

// Compares the whole page, so even a changed space fails. Markup characters in the message, a
// header name and a header value must come out as entities, and the headers in the order they were
// added.
TEST(MessagePage, WholePageWithEscapedMessageAndHeaders)
{
    FakeRequest f("GET", "/x");
    f->content_type = "text/plain";
    f.header("A", "1<2");
    f.header("B&", "\"q\"");
    send_message_page(&f.request, "m<>&\"");
    EXPECT_STREQ(f->content_type, "text/html");
    EXPECT_EQ(f.output,
              "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\">\n<html>\n <head>\n"
              "  <title>Corvane Apache Soap Handler\n  </title>\n"
              " <link rel=\"stylesheet\" href=\"/help/docs/vtlweb.css\" type=\"text/css\">\n"
              " </head>\n <body>\n  <h1>Corvane Apache SOAP Server</h1>\n"
              "<p>Message: m&lt;&gt;&amp;&quot;</p>  <h2>Content headers of the request</h2>\n"
              "A: 1&lt;2<br>B&amp;: &quot;q&quot;<br></body></html>\n");
    EXPECT_EQ(f.flushes, 0);
    EXPECT_EQ(f->status, HTTP_OK);
}

// Names are compared whole and in any case: "authorization" and "COOKIE" are masked, while
// "Cookies" and "X-Authorization-Hint" merely contain such a name and keep their values. The mask
// is eight asterisks whatever the value's length.
TEST(MessagePage, CredentialHeadersAreShownByNameOnly)
{
    FakeRequest f("GET", "/x");
    f.header("authorization", "Basic c2VjcmV0");
    f.header("Proxy-Authorization", "Bearer t0ken");
    f.header("COOKIE", "id=s3ssion");
    f.header("Cookies", "shown");
    f.header("X-Authorization-Hint", "shown<too>");
    send_message_page(&f.request, "m");
    EXPECT_NE(f.output.find("<h2>Content headers of the request</h2>\n"
                            "authorization: ********<br>Proxy-Authorization: ********<br>COOKIE: ********<br>"
                            "Cookies: shown<br>X-Authorization-Hint: shown&lt;too&gt;<br></body>"),
              std::string::npos)
        << f.output;
    // Searches the whole page for the telling part of each value, so one that is masked only in
    // part or repeated elsewhere fails.
    for (const char* secret : {"c2VjcmV0", "t0ken", "s3ssion"})
        EXPECT_EQ(f.output.find(secret), std::string::npos) << secret;
}

// The page keeps its shape when there is nothing to show: the paragraph and the heading stay, with
// no text and no rows.
TEST(MessagePage, EmptyMessageAndNoHeaders)
{
    FakeRequest f("GET", "/x");
    send_message_page(&f.request, "");
    EXPECT_NE(f.output.find("<p>Message: </p>  <h2>Content headers of the request</h2>\n</body></html>\n"),
              std::string::npos);
}

}  // namespace
