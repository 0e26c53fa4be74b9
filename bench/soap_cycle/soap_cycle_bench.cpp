// What one SOAP request costs inside the worker thread, apart from httpd and the network: the
// context block leased as the module leases it (the thread's block, zero-filled but for gSOAP's
// buffer), then the service library's slots in the module's order (soap_init, soap_serve,
// soap_cleanup, soap_end, soap_done) over a request held in memory. Beside it, gSOAP's own server
// loop on one kept context, as a standalone gSOAP server serves each request on a kept-alive
// connection. The difference is what the per-request context costs.
//
//   bench_soap_cycle [benchmark options] [--library=PATH]   (default: the build's Calculator)
//   bench_soap_cycle --requests=N [--echo=BYTES | --body=FILE] [--library=PATH]
//       N module cycles of one add (or echo, or the request in FILE) and no timing: for instruction
//       counts (bench/instructions, bench/attribute_cost)
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <apr_general.h>
#include <apr_pools.h>
#include <benchmark/benchmark.h>

#include "apache2gsoap/service.h"
#include "config/SoapLimits.h"
#include "context/ContextBlock.h"
#include "context/ContextFields.h"
#include "soap/SoapModes.h"

namespace {

std::string g_library = CALCULATOR_LIBRARY;
std::string g_body_file;  // --body: the request is this file's bytes
ServiceInterface g_slots;
ContextLayout g_layout;  // the library's, as the module finds it

const char kEnvelopeHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
    "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:tns=\"http://www.corvane.example/soap\">"
    "<SOAP-ENV:Body>";
const char kEnvelopeTail[] = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

std::string envelope(const std::string& body)
{
    return kEnvelopeHead + body + kEnvelopeTail;
}

// A SOAP-encoded add whose first part refers to the last of as many independent elements with ids as
// SOAPMaxIds lets through by default: each id goes into gSOAP's id table, so its size decides how long
// the chains grow.
std::string many_ids_request()
{
    std::string body = "<tns:add><a href=\"#n" + std::to_string(kDefaultMaxIds - 1) + "\"/><b>3.5</b></tns:add>";
    for (long i = 0; i < kDefaultMaxIds; ++i)
        body += "<n id=\"n" + std::to_string(i) + "\" xsi:type=\"xsd:double\">2</n>";
    std::string text = envelope(body);
    text.insert(text.find("xmlns:tns"),
                "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" ");
    return text;
}

std::string request_for(int64_t echo_size)
{
    if (!g_body_file.empty()) {
        std::ifstream in(g_body_file, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    if (echo_size < 0)
        return many_ids_request();
    if (echo_size == 0)
        return envelope("<tns:add><a>2</a><b>3.5</b></tns:add>");
    std::string text;
    while (text.size() < static_cast<size_t>(echo_size))
        text += "abcdefghijklmnopqrstuvwxyz0123456789";
    text.resize(static_cast<size_t>(echo_size));
    return envelope("<tns:echo><text>" + text + "</text></tns:echo>");
}

// The request body as the transport hands it over, and what came back.
struct Exchange {
    const std::string* request = nullptr;
    size_t offset = 0;
    size_t sent = 0;
};

size_t memory_recv(struct soap* soap, char* buffer, size_t size)
{
    auto* exchange = static_cast<Exchange*>(context_user(soap));
    size_t n = exchange->request->size() - exchange->offset;
    if (n > size)
        n = size;
    memcpy(buffer, exchange->request->data() + exchange->offset, n);
    exchange->offset += n;
    return n;
}

int memory_send(struct soap* soap, const char*, size_t length)
{
    static_cast<Exchange*>(context_user(soap))->sent += length;
    return SOAP_OK;
}

int headers_already_read(struct soap*)
{
    return SOAP_OK;
}

int header_out(struct soap*, const char*, const char*)
{
    return SOAP_OK;
}

void install(struct soap* soap, Exchange* exchange)
{
    // The modes the module sets: its transport bits, the library's other flags.
    context_mode(soap) = soapmodes::with_module_transport(context_mode(soap));
    context_imode(soap) = soapmodes::with_module_transport(context_imode(soap));
    context_omode(soap) = soapmodes::with_module_transport(context_omode(soap));
    context_user(soap) = exchange;
    context_frecv(soap) = memory_recv;
    context_fsend(soap) = memory_send;
    context_fparse(soap) = headers_already_read;
    context_fposthdr(soap) = header_out;
}

// A zero-filled block with the module's frame before it, for a context kept across requests.
SoapContextBlock* zeroed_block(void* memory)
{
    memset(memory, 0, sizeof(ContextFrame) + g_layout.block_size);
    static_cast<ContextFrame*>(memory)->layout = &g_layout;
    return reinterpret_cast<SoapContextBlock*>(static_cast<char*>(memory) + sizeof(ContextFrame));
}

// The request as far as the lease uses it: its pool, for a block when the thread's is in use.
request_rec request_in(apr_pool_t* pool)
{
    request_rec r{};
    r.pool = pool;
    return r;
}

int error_of(SoapContextBlock* context)
{
    return context_error(&context->soap);
}

// The zero-filled context block alone, from a request pool on a per-connection allocator.
void BM_ZeroFilledBlock(benchmark::State& state)
{
    apr_pool_t* connection = nullptr;
    apr_pool_create_unmanaged_ex(&connection, nullptr, nullptr);
    for (auto _ : state) {
        apr_pool_t* request = nullptr;
        apr_pool_create(&request, connection);
        benchmark::DoNotOptimize(apr_pcalloc(request, sizeof(ContextFrame) + g_layout.block_size));
        apr_pool_destroy(request);
    }
    apr_pool_destroy(connection);
    state.SetLabel(std::to_string(g_layout.block_size) + " bytes");
}
BENCHMARK(BM_ZeroFilledBlock)->Unit(benchmark::kMicrosecond);

// The thread's block leased for each request, as the module leases it.
void BM_ThreadBlock(benchmark::State& state)
{
    apr_pool_t* pool = nullptr;
    apr_pool_create_unmanaged_ex(&pool, nullptr, nullptr);
    request_rec r = request_in(pool);
    for (auto _ : state) {
        ContextBlockLease lease(&r, g_layout);
        benchmark::DoNotOptimize(lease.block());
    }
    apr_pool_destroy(pool);
    state.SetLabel(std::to_string(g_layout.block_size) + " bytes");
}
BENCHMARK(BM_ThreadBlock)->Unit(benchmark::kMicrosecond);

// One request as the module runs it: the thread's block leased, then the slots. False if the
// service failed.
bool module_cycle(apr_pool_t* connection, const std::string& request, size_t* sent)
{
    apr_pool_t* pool = nullptr;
    apr_pool_create(&pool, connection);
    request_rec r = request_in(pool);
    bool served = false;
    {
        ContextBlockLease lease(&r, g_layout);
        SoapContextBlock* context = lease.block();
        Exchange exchange;
        exchange.request = &request;
        (g_slots.soap_init)(context);
        install(&context->soap, &exchange);
        g_slots.soap_serve(context);
        served = error_of(context) == SOAP_OK;
        if (served)
            g_slots.soap_cleanup(context, nullptr);
        g_slots.soap_end(context);
        g_slots.soap_done(context);
        *sent = exchange.sent;
    }
    apr_pool_destroy(pool);
    return served;
}

// /N: echo of N bytes, /0: add, /-1: add with SOAPMaxIds' default of ids.
void BM_ModuleCycle(benchmark::State& state)
{
    const std::string request = request_for(state.range(0));
    apr_pool_t* connection = nullptr;
    apr_pool_create_unmanaged_ex(&connection, nullptr, nullptr);
    size_t sent = 0;
    for (auto _ : state) {
        if (!module_cycle(connection, request, &sent)) {
            state.SkipWithError("the service failed");
            break;
        }
    }
    apr_pool_destroy(connection);
    state.SetLabel(std::to_string(request.size()) + " bytes in, " + std::to_string(sent) + " out");
}
BENCHMARK(BM_ModuleCycle)->Arg(0)->Arg(1024)->Arg(64 * 1024)->Arg(-1)->Unit(benchmark::kMicrosecond);

// N module cycles without timing, for a count of instructions.
int run_requests(long count, int64_t echo_size)
{
    const std::string request = request_for(echo_size);
    apr_pool_t* connection = nullptr;
    apr_pool_create_unmanaged_ex(&connection, nullptr, nullptr);
    size_t sent = 0;
    for (long i = 0; i < count; ++i) {
        if (!module_cycle(connection, request, &sent)) {
            fprintf(stderr, "bench_soap_cycle: the service failed\n");
            return 1;
        }
    }
    apr_pool_destroy(connection);
    printf("%ld requests of %zu bytes, %zu bytes answered each\n", count, request.size(), sent);
    return 0;
}

// One request on a context kept from request to request (soap_serve, then soap_destroy and
// soap_end), as gSOAP's own servers do on a kept-alive connection.
void BM_KeptContextCycle(benchmark::State& state)
{
    const std::string request = request_for(state.range(0));
    void* memory = malloc(sizeof(ContextFrame) + g_layout.block_size);
    SoapContextBlock* context = zeroed_block(memory);
    (g_slots.soap_init)(context);
    Exchange exchange;
    install(&context->soap, &exchange);
    for (auto _ : state) {
        exchange = Exchange{};
        exchange.request = &request;
        g_slots.soap_serve(context);
        if (error_of(context) != SOAP_OK) {
            state.SkipWithError("the service failed");
            break;
        }
        g_slots.soap_end(context);
    }
    g_slots.soap_done(context);
    free(memory);
    state.SetLabel(std::to_string(request.size()) + " bytes in, " + std::to_string(exchange.sent) + " out");
}
BENCHMARK(BM_KeptContextCycle)->Arg(0)->Arg(1024)->Arg(64 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    apr_initialize();
    int kept = 1;
    long requests = -1;
    int64_t echo_size = 0;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--library=", 10) == 0)
            g_library = argv[i] + 10;
        else if (strncmp(argv[i], "--requests=", 11) == 0)
            requests = strtol(argv[i] + 11, nullptr, 10);
        else if (strncmp(argv[i], "--echo=", 7) == 0)
            echo_size = strtoll(argv[i] + 7, nullptr, 10);
        else if (strncmp(argv[i], "--body=", 7) == 0)
            g_body_file = argv[i] + 7;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    void* handle = dlopen(g_library.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto* fill =
        handle ? reinterpret_cast<apache_init_soap_interface_fn>(dlsym(handle, "apache_init_soap_interface")) : nullptr;
    if (fill == nullptr) {
        fprintf(stderr, "bench_soap_cycle: cannot use %s: %s\n", g_library.c_str(), dlerror());
        return 1;
    }
    fill(&g_slots);
    char differs[512] = "";
    if (!context_layout_of(static_cast<const SoapContextFields*>(dlsym(handle, APACHE_SOAP_CONTEXT_FIELDS_NAME)),
                           static_cast<const SoapContextLayout*>(dlsym(handle, APACHE_SOAP_CONTEXT_LAYOUT_NAME)),
                           &g_layout, differs, sizeof differs) ||
        !confirm_context_layout(g_slots, g_layout, differs, sizeof differs)) {
        fprintf(stderr, "bench_soap_cycle: %s has a struct soap the module cannot serve: %s\n", g_library.c_str(),
                differs);
        return 1;
    }
    if (requests >= 0) {
        const int status = run_requests(requests, echo_size);
        apr_terminate();
        return status;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    apr_terminate();
    return 0;
}
