// A POST run through a recording service library on a FakeRequest: the order of the slots, what the
// context holds when they run, the pages written in place of missing slots, and the status.
#include <string>
#include <vector>

#include <apr_strings.h>
#include <gtest/gtest.h>

#include "context/ContextBlock.h"
#include "soap/OutgoingConnections.h"
#include "soap/RequestBounds.h"
#include "soap/SoapExecution.h"
#include "soap/HeaderFeed.h"
#include "soap/RequestReceive.h"
#include "soap/TransportCallbacks.h"
#include "tests/unit/doubles/httpd_doubles.h"

using doubles::FakeRequest;

namespace {

// Its address differs from that of service_namespaces, so a test can tell by pointer alone which
// of the two tables the context holds when serving starts.
struct Namespace library_namespaces[] = {{"tns", "urn:library", nullptr, nullptr},
                                         {nullptr, nullptr, nullptr, nullptr}};

// Each recording slot appends its name and the constructor of Post empties the list, so comparing
// the whole vector checks order, absence and repetition at once.
std::vector<std::string> calls;
int serving_error = 0;  // what the serving slot leaves in error
// The init slot receives only the context, so it finds the request here. The Post built last owns
// this pointer, which means a fixture has to run before the next one is constructed.
request_rec* current = nullptr;
std::string content_type_at_init;

// What the serving slot found in the context.
struct Seen {
    // The three words are kept apart because the transport flags have to be right in each of them,
    // not just in mode.
    int mode, imode, omode;
    const struct Namespace* namespaces;
    void* user;
    size_t (*frecv)(struct soap*, char*, size_t);
    int (*fsend)(struct soap*, const char*, size_t);
    int (*fparse)(struct soap*);
    int (*fposthdr)(struct soap*, const char*, const char*);
} seen_at_serve;

// Only the address of this function matters: it has to turn up in binding->previous_fparse once
// the module has put its own fparse into the context.
int library_parse(struct soap*)
{
    return 0;
}

// What the library sets in soap_init: keep-alive (the module replaces it) unless a test says otherwise.
int library_mode = 0x10;

// Plays a library that fills the context with its own table, parser and flags. Whatever the run
// replaces or merges afterwards shows up in the copy that record_serve takes.
void record_init(SoapContextBlock* context)
{
    calls.push_back("init");
    // A std::string cannot be built from a null pointer, hence the substitute text.
    content_type_at_init = current->content_type ? current->content_type : "(none)";
    context->soap.namespaces = library_namespaces;
    context->soap.fparse = library_parse;
    context->soap.mode = context->soap.imode = context->soap.omode = library_mode;
}

// Copies the context before sending anything, then sends through whichever fsend is installed, so
// a plugin's wrapper is exercised too.
void record_serve(SoapContextBlock* context)
{
    calls.push_back("serve");
    const struct soap& soap = context->soap;
    seen_at_serve = Seen{soap.mode,  soap.imode, soap.omode,  soap.namespaces, soap.user,
                         soap.frecv, soap.fsend, soap.fparse, soap.fposthdr};
    // 11 is the length of "<response/>" without its terminator.
    context->soap.fsend(&context->soap, "<response/>", 11);
    context->soap.error = serving_error;
}

// A non-null data pointer gives a different entry, so every expected "cleanup" also checks that
// null was passed.
void record_cleanup(SoapContextBlock*, void* data)
{
    calls.push_back(data == nullptr ? "cleanup" : "cleanup with data");
}

void record_end(SoapContextBlock*)
{
    calls.push_back("end");
}

void record_done(SoapContextBlock*)
{
    calls.push_back("done");
}

// Construction resets the shared recording variables, so a test sets serving_error only after
// building its Post. library_mode is not among them and keeps its value from one Post to the next.
struct Post {
    explicit Post(const char* path = "/corvane/soap") : f("POST", path)
    {
        f.header("Content-Length", "5");
        f.header("Content-Type", "text/xml");
        context = lease.block();
        // The zero-filled binding has a null register_plugins, so no plugin step runs unless a
        // test sets one. The memory belongs to the request's pool and is not freed here.
        binding = static_cast<RequestBinding*>(apr_pcalloc(f.pool, sizeof(RequestBinding)));
        // The slots are filled by position. Init, serve, end and done share one signature, so a
        // changed field order in ServiceInterface would swap them here without a compile error.
        slots = ServiceInterface{nullptr,        nullptr,    record_init, record_serve,
                                 record_cleanup, record_end, record_done, nullptr};
        calls.clear();
        serving_error = 0;
        // If serving never runs, zeros and nulls remain here instead of the values an earlier run
        // saw.
        seen_at_serve = Seen{};
        content_type_at_init.clear();
        current = &f.request;
    }
    // Reads the members at the time of the call, so slots and binding can still be altered after
    // construction.
    int run() { return execute_soap_request(&f.request, context, binding, &slots); }
    // Has to be declared before lease, whose initialiser takes the address of this request.
    // Destruction goes the other way round, so the lease ends while the request still exists.
    FakeRequest f;
    ContextBlockLease lease{&f.request, module_context_layout()};  // the callbacks answer only a leased block
    SoapContextBlock* context;
    RequestBinding* binding;
    ServiceInterface slots;
};

// The module owns the transport bits; whatever else the library chose stays.
TEST(Execution, TheLibrarysFlagsSurviveTheTransportFlags)
{
    // library is what the init slot leaves in the mode words, expected what serving must find. In
    // the third row SOAP_IO_KEEPALIVE gives way to SOAP_IO_BUFFER while SOAP_C_UTFSTRING is kept.
    struct Case {
        int library;
        int expected;
    } cases[] = {
        {SOAP_IO_KEEPALIVE, SOAP_IO_BUFFER},
        {SOAP_IO_CHUNK | SOAP_ENC_PLAIN | SOAP_ENC_SSL | SOAP_IO_LENGTH | SOAP_IO_UDP | SOAP_ENC_ZLIB, SOAP_IO_BUFFER},
        {SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING, SOAP_IO_BUFFER | SOAP_C_UTFSTRING},
        {SOAP_ENC_MTOM | SOAP_ENC_MIME, SOAP_IO_BUFFER | SOAP_ENC_MTOM | SOAP_ENC_MIME},
        {SOAP_IO_STORE | SOAP_ENC_DIME, SOAP_IO_BUFFER | SOAP_ENC_DIME},
        {SOAP_XML_TREE | SOAP_XML_INDENT, SOAP_IO_BUFFER | SOAP_XML_TREE | SOAP_XML_INDENT},
        {SOAP_XML_GRAPH | SOAP_C_MBSTRING, SOAP_IO_BUFFER | SOAP_XML_GRAPH | SOAP_C_MBSTRING},
    };
    for (const Case& c : cases) {
        // Must be set before the run, because record_init reads it then.
        library_mode = c.library;
        Post p;
        EXPECT_EQ(p.run(), OK);
        EXPECT_EQ(seen_at_serve.mode, c.expected) << std::hex << c.library;
        EXPECT_EQ(seen_at_serve.imode, c.expected) << std::hex << c.library;
        EXPECT_EQ(seen_at_serve.omode, c.expected) << std::hex << c.library;
    }
    // Without this the last row's flags would leak into later tests, and the exact comparison with
    // SOAP_IO_BUFFER in the next one would fail.
    library_mode = 0x10;
}

TEST(Execution, SlotsRunInOrderOnAPreparedContext)
{
    Post p;
    EXPECT_EQ(p.run(), OK);
    EXPECT_EQ(calls, (std::vector<std::string>{"init", "serve", "cleanup", "end", "done"}));
    EXPECT_EQ(p.f->status, HTTP_OK);
    EXPECT_EQ(p.f.output, "<response/>");
    // record_init took this copy, so the type was already set before the first slot ran.
    EXPECT_EQ(content_type_at_init, "text/html");
    EXPECT_STREQ(p.f->content_type, "text/html");  // gSOAP announced none

    EXPECT_EQ(seen_at_serve.mode, SOAP_IO_BUFFER);
    EXPECT_EQ(seen_at_serve.imode, SOAP_IO_BUFFER);
    EXPECT_EQ(seen_at_serve.omode, SOAP_IO_BUFFER);
    // The default path is the SOAP path, so the table that record_init stored has been replaced by
    // now.
    EXPECT_EQ(seen_at_serve.namespaces, service_namespaces);
    // The callbacks receive only the soap structure; user leads them to the binding, and the
    // binding to the request.
    EXPECT_EQ(seen_at_serve.user, p.binding);
    EXPECT_EQ(seen_at_serve.frecv, frecv);
    EXPECT_EQ(seen_at_serve.fsend, fsend);
    EXPECT_EQ(seen_at_serve.fparse, fparse);
    EXPECT_EQ(seen_at_serve.fposthdr, fposthdr);
    EXPECT_EQ(p.binding->request, &p.f.request);
    // The library's parser is not lost when the module installs its own; the binding keeps it.
    EXPECT_EQ(p.binding->previous_fparse, library_parse);
    EXPECT_EQ(p.binding->headers_fed, 0);
}

// An HTTP error status in gSOAP's error answers as that status; faults and gSOAP's own codes 500.
TEST(Execution, ServingErrorGivesItsStatusAndStillFinishes)
{
    // The rows mark the edges of the accepted range: 400 and 599 pass through, 399 and 600 become
    // 500. SOAP_FILE + 404 lies outside the range, so the 404 in it is not taken for a status.
    const std::pair<int, int> cases[] = {
        {SOAP_FAULT, 500}, {SOAP_TAG_MISMATCH, 500},
        {SOAP_EOM, 500},   {399, 500},
        {400, 400},        {401, 401},
        {403, 403},        {404, 404},
        {599, 599},        {600, 500},
        {SOAP_STOP, 500},  {SOAP_FILE + 404, 500},
    };
    for (auto [error, status] : cases) {
        Post p;
        // Has to follow the construction of Post, which sets it back to 0.
        serving_error = error;
        // The return value is OK for every error; only the status in the request tells them apart.
        EXPECT_EQ(p.run(), OK);
        EXPECT_EQ(p.f->status, status) << error;
        EXPECT_EQ(calls, (std::vector<std::string>{"init", "serve", "cleanup", "end", "done"}));
    }
}

TEST(Execution, MissingSlots)
{
    struct Case {
        const char* left_out;
        std::vector<std::string> calls;
        const char* page;  // null: none
        bool closes;       // the page follows a response already sent: the connection is closed
    };
    // Without soap_serve the run stops after init, and no later slot is called. Any other missing
    // slot is skipped while the rest still run, and a missing soap_cleanup does not even produce a
    // page.
    const Case cases[] = {
        {"soap_serve", {"init"}, "no soap_serve entry point", false},
        {"soap_cleanup", {"init", "serve", "end", "done"}, nullptr, false},
        {"soap_end", {"init", "serve", "cleanup", "done"}, "no soap_end entry point", true},
        {"soap_done", {"init", "serve", "cleanup", "end"}, "no soap_done entry point", true},
    };
    for (const Case& c : cases) {
        Post p;
        // As a std::string the name is compared by its text; two char pointers would be compared
        // by address.
        std::string left_out = c.left_out;
        if (left_out == "soap_serve")
            p.slots.soap_serve = nullptr;
        if (left_out == "soap_cleanup")
            p.slots.soap_cleanup = nullptr;
        if (left_out == "soap_end")
            p.slots.soap_end = nullptr;
        if (left_out == "soap_done")
            p.slots.soap_done = nullptr;
        EXPECT_EQ(p.run(), OK) << c.left_out;
        EXPECT_EQ(calls, c.calls) << c.left_out;
        EXPECT_EQ(p.f->status, HTTP_OK) << c.left_out;
        // Comparing two bools also checks the rows that expect the connection to stay as it was.
        EXPECT_EQ(p.f.connection.keepalive == AP_CONN_CLOSE, c.closes) << c.left_out;
        if (c.page == nullptr) {
            EXPECT_EQ(p.f.output, "<response/>") << c.left_out;
            continue;
        }
        size_t page = p.f.output.find(std::string("<p>Message: ") + c.page + "</p>");
        // Fatal, because the position found is used as a search limit below.
        ASSERT_NE(page, std::string::npos) << c.left_out << ": " << p.f.output;
        if (left_out != "soap_serve") {
            // rfind looks for the last occurrence starting at or before the page. A result of 0
            // means the response opens the output and is not repeated ahead of the page.
            EXPECT_EQ(p.f.output.rfind("<response/>", page), 0u) << "the page follows the SOAP response";
        }
    }
}

TEST(Execution, NoServiceLibraryDeclines)
{
    Post p;
    // A null soap_init is what marks a section without a service library. The handler then
    // declines and writes nothing, which leaves the request to other handlers.
    p.slots.soap_init = nullptr;
    EXPECT_EQ(p.run(), DECLINED);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(p.f.output.empty());
    Post q;
    EXPECT_EQ(execute_soap_request(&q.f.request, q.context, q.binding, nullptr), DECLINED);
    // The router makes no block for a section without a service library.
    Post n;
    n.slots.soap_init = nullptr;
    // The null context shows that the decision to decline is made before the context is needed.
    EXPECT_EQ(execute_soap_request(&n.f.request, nullptr, n.binding, &n.slots), DECLINED);
    EXPECT_TRUE(n.f.output.empty());
}

// A body that cannot be read, or none at all, is not answered as a success; the pages stay.
TEST(Execution, BodySetUpFailuresAnswerWithAnErrorStatus)
{
    Post p;
    // The code returned by the body set-up becomes the response status unchanged, and no slot is
    // called.
    p.f.setup_client_block_result = HTTP_REQUEST_ENTITY_TOO_LARGE;
    EXPECT_EQ(p.run(), OK);
    EXPECT_EQ(p.f->status, HTTP_REQUEST_ENTITY_TOO_LARGE);
    EXPECT_NE(p.f.output.find("<p>Message: Failed to start receiving POST buffer</p>"), std::string::npos);
    EXPECT_TRUE(calls.empty());

    Post q;
    // Zero says that there is no body to read, which is answered as a bad request.
    q.f.should_client_block_result = 0;
    EXPECT_EQ(q.run(), OK);
    EXPECT_EQ(q.f->status, HTTP_BAD_REQUEST);
    EXPECT_NE(q.f.output.find("<p>Message: No body received</p>"), std::string::npos);
    EXPECT_TRUE(calls.empty());
}

TEST(Execution, ServiceNamespacesOnlyForTheSoapPath)
{
    // The path must match as a whole but in any letter case: a trailing slash or an extra
    // character leaves the library's own table in place.
    const std::pair<const char*, bool> cases[] = {{"/corvane/soap", true},
                                                  {"/Corvane/SOAP", true},
                                                  {"/corvane/soap/", false},
                                                  {"/corvane/soap2", false},
                                                  {"/corvane/locator", false}};
    for (const auto& c : cases) {
        Post p(c.first);
        // The result needs no check: a run that never reached serving would leave a null table in
        // seen_at_serve, which equals neither expected value.
        p.run();
        EXPECT_EQ(seen_at_serve.namespaces, c.second ? service_namespaces : library_namespaces) << c.first;
    }
}

TEST(Execution, ServiceNamespacesTable)
{
    // The columns are prefix, namespace and the pattern also accepted on input, where * stands for
    // any text, such as the year and month in the SOAP 1.2 names.
    const char* const expected[][3] = {
        {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/", "http://www.w3.org/*/soap-envelope"},
        {"SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/", "http://www.w3.org/*/soap-encoding"},
        {"xsi", "http://www.w3.org/2001/XMLSchema-instance", nullptr},
        {"xsd", "http://www.w3.org/2001/XMLSchema", nullptr},
        {"corold", "http://www.corvane.example/soap/xsd", nullptr},
        {"tns", "http://www.corvane.example/soap", nullptr},
    };
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_STREQ(service_namespaces[i].id, expected[i][0]);
        EXPECT_STREQ(service_namespaces[i].ns, expected[i][1]);
        EXPECT_STREQ(service_namespaces[i].in, expected[i][2]);
        EXPECT_EQ(service_namespaces[i].out, nullptr);
    }
    // The null row ends the table for code that walks it. A new row needs an entry in expected and
    // a change to both the loop bound and this index.
    EXPECT_EQ(service_namespaces[6].id, nullptr);
    EXPECT_EQ(service_namespaces[6].ns, nullptr);
}

}  // namespace

// The library's plugin entry point runs on the context the module's callbacks are in, before serving;
// what it wraps is what serving sees.
std::vector<void*> fsend_at_registration;

// Passes the data on to the module's fsend, so the response still reaches the output while the
// extra entry proves that serving went through the wrapper.
int counting_fsend(struct soap* soap, const char* data, size_t length)
{
    calls.push_back("plugin fsend");
    return fsend(soap, data, length);
}

int register_wrapper(struct soap* soap)
{
    calls.push_back("plugins");
    // Noted before the replacement, to show that the module's callback was already installed when
    // the plugins were registered.
    fsend_at_registration.push_back(reinterpret_cast<void*>(soap->fsend));
    soap->fsend = counting_fsend;
    return SOAP_OK;
}

// SOAP_EOM has the value 20, which is the number expected in the log message.
int register_failing(struct soap*)
{
    calls.push_back("plugins");
    return SOAP_EOM;
}

TEST(Execution, PluginsAreRegisteredOnTheModulesTransportBeforeServing)
{
    Post p;
    // Post does not clear this list, so the test does it itself.
    fsend_at_registration.clear();
    p.binding->register_plugins = register_wrapper;
    EXPECT_EQ(p.run(), OK);
    EXPECT_EQ(calls, (std::vector<std::string>{"init", "plugins", "serve", "plugin fsend", "cleanup", "end", "done"}));
    // A single entry also shows that registration happened once.
    EXPECT_EQ(fsend_at_registration, (std::vector<void*>{reinterpret_cast<void*>(fsend)}));
    EXPECT_EQ(p.f.output, "<response/>");
    EXPECT_EQ(p.f->status, HTTP_OK);
}

int foreign_send(struct soap*, const char*, size_t)
{
    return SOAP_EOF;
}

// What a standalone main() sets: modes (a transport bit among them), a callback of the module's, a limit.
int configure_like_main(struct soap* soap)
{
    calls.push_back("settings");
    fsend_at_registration.push_back(reinterpret_cast<void*>(soap->fsend));
    soap_set_mode(soap, SOAP_XML_INDENT | SOAP_IO_CHUNK);
    soap->fsend = foreign_send;
    soap->fopen = nullptr;  // gSOAP's connect in place of the guard's
    soap->connect_timeout = 3600;
    soap->maxlevel = 3;
    soap->maxoccurs = 7;
    return SOAP_OK;
}

TEST(Execution, SettingsOfMainRunAfterThePluginsAndLeaveTheTransportToTheModule)
{
    Post p;
    fsend_at_registration.clear();
    p.binding->register_plugins = register_wrapper;
    p.binding->configure_context = configure_like_main;
    SoapLimits limits;
    limits.max_level = 50;  // SOAPMaxLevel for the section: the directive wins over the library's 3
    p.binding->bounds = start_request_bounds(&p.f.request, limits, "lib.so");
    testing::internal::CaptureStderr();
    EXPECT_EQ(p.run(), OK);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls, (std::vector<std::string>{"init", "plugins", "settings", "serve", "plugin fsend", "cleanup", "end",
                                               "done"}));
    // the settings see the plugin's wrapper, and serving runs on it again after they replaced it
    EXPECT_EQ(fsend_at_registration,
              (std::vector<void*>{reinterpret_cast<void*>(fsend), reinterpret_cast<void*>(counting_fsend)}));
    EXPECT_EQ(seen_at_serve.fsend, counting_fsend);
    EXPECT_EQ(seen_at_serve.omode, SOAP_IO_BUFFER | SOAP_XML_INDENT);
    EXPECT_EQ(p.context->soap.fopen, open_listed_target);  // connections stay refused but to listed targets
    EXPECT_LT(p.context->soap.connect_timeout, 0);         // cut to the exchange's bound again (in microseconds)
    EXPECT_EQ(p.context->soap.maxlevel, 50u);
    EXPECT_EQ(p.context->soap.maxoccurs, 7u);
    EXPECT_EQ(p.f.output, "<response/>");
    EXPECT_NE(log.find("replaced a transport callback"), std::string::npos) << log;
}

int configure_failing(struct soap*)
{
    calls.push_back("settings");
    return SOAP_EOM;
}

TEST(Execution, FailedSettingsAnswer500WithoutServing)
{
    Post p;
    p.binding->configure_context = configure_failing;
    testing::internal::CaptureStderr();
    EXPECT_EQ(p.run(), OK);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls, (std::vector<std::string>{"init", "settings", "cleanup", "end", "done"}));
    EXPECT_EQ(p.f->status, HTTP_INTERNAL_SERVER_ERROR);
    EXPECT_NE(log.find("answered error 20 from apache_configure_soap_context; /corvane/soap not served"),
              std::string::npos)
        << log;
}

TEST(Execution, FailedPluginRegistrationAnswers500WithoutServing)
{
    Post p;
    p.binding->register_plugins = register_failing;
    testing::internal::CaptureStderr();
    EXPECT_EQ(p.run(), OK);
    std::string log = testing::internal::GetCapturedStderr();
    // not served, but finished: soap_done frees what the plugins registered before the failure
    EXPECT_EQ(calls, (std::vector<std::string>{"init", "plugins", "cleanup", "end", "done"}));
    EXPECT_EQ(p.f->status, HTTP_INTERNAL_SERVER_ERROR);
    // Unlike a missing slot, a failed registration writes no page; the status and the log line are
    // the only signs of it.
    EXPECT_TRUE(p.f.output.empty());
    EXPECT_NE(log.find("could not register its gSOAP plugins (error 20); /corvane/soap not served"), std::string::npos)
        << log;
}
