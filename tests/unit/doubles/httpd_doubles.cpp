/*
 * Stands in for the httpd calls a module makes, so the code under test runs with no server. A
 * FakeRequest enters its request_rec in a map when built, and most of the functions that take a
 * request or filter look it up there through fake() to find the scripted results and the place to
 * record. Written data gathers in one string in call order, and input comes from the front of a
 * queue of steps. One mutex guards the map and the retained data; a FakeRequest's own fields and
 * the hook list change without it.
 */
#include "httpd_doubles.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <apr_strings.h>
#include <apr_date.h>
#include <http_core.h>
#include <http_protocol.h>
#include <http_request.h>
#include <unixd.h>

namespace doubles {

// Only grows here, so a test that counts hooks has to allow for those recorded earlier in the
// process.
std::deque<HookRecord> registered_hooks;

namespace {
std::mutex registry_lock;

// The map is made on first use and never deleted, so code that runs at exit can still look keys
// up. It does no locking itself: callers hold registry_lock.
std::map<std::string, void*>& retained_data()
{
    static auto* data = new std::map<std::string, void*>;
    return *data;
}

// A bucket whose read fails with the status kept in its data pointer.
apr_status_t unreadable_bucket_read(apr_bucket* b, const char**, apr_size_t*, apr_read_type_e)
{
    return static_cast<apr_status_t>(reinterpret_cast<intptr_t>(b->data));
}

// Declared as data, not metadata, so a reader that skips metadata still goes on to read it.
// Destroy does nothing because the data pointer holds a number, not memory.
const apr_bucket_type_t unreadable_bucket_type = {
    "UNREADABLE",
    5,
    apr_bucket_type_t::APR_BUCKET_DATA,
    apr_bucket_destroy_noop,
    unreadable_bucket_read,
    apr_bucket_setaside_notimpl,
    apr_bucket_split_notimpl,
    apr_bucket_copy_notimpl,
};
}  // namespace

apr_bucket* unreadable_bucket_create(apr_bucket_alloc_t* list, apr_status_t status)
{
    apr_bucket* b = static_cast<apr_bucket*>(apr_bucket_alloc(sizeof(*b), list));
    APR_BUCKET_INIT(b);
    // The free function and list let APR give the bucket back to the allocator it came from.
    b->free = apr_bucket_free;
    b->list = list;
    b->type = &unreadable_bucket_type;
    // A known, non-zero length keeps readers from passing the bucket over as empty; the failure
    // shows only at the read.
    b->length = 16;
    b->start = 0;
    b->data = reinterpret_cast<void*>(static_cast<intptr_t>(status));
    return b;
}

namespace {
// Keyed by the address of the request member, so a copy of a request_rec is not found. The map
// does not own the entries.
std::map<const request_rec*, FakeRequest*> registry;
}  // namespace

// The lock covers the lookup only; the FakeRequest must outlive the caller's use of the pointer.
FakeRequest* fake(const request_rec* r)
{
    std::lock_guard<std::mutex> hold(registry_lock);
    auto it = registry.find(r);
    return it == registry.end() ? nullptr : it->second;
}

// The pool comes first because every string and table below is made in it, and the map entry last,
// so a lookup finds only a finished request.
FakeRequest::FakeRequest(const char* method, const char* path, const char* query)
{
    apr_initialize();
    apr_pool_create(&pool, nullptr);
    memset(&request, 0, sizeof request);
    memset(&connection, 0, sizeof connection);
    memset(&server, 0, sizeof server);
    memset(&input_filter, 0, sizeof input_filter);
    memset(&output_filter, 0, sizeof output_filter);

    server.port = 80;
    server.server_hostname = apr_pstrdup(pool, "127.0.0.1");
    connection.pool = pool;
    connection.bucket_alloc = apr_bucket_alloc_create(pool);
    connection.local_ip = apr_pstrdup(pool, "127.0.0.1");
    connection.client_ip = apr_pstrdup(pool, "127.0.0.1");
    connection.keepalive = AP_CONN_UNKNOWN;
    connection.base_server = &server;

    request.pool = pool;
    request.connection = &connection;
    request.server = &server;
    request.method = apr_pstrdup(pool, method);
    // HEAD is numbered M_GET, as in httpd; header_only tells the two apart.
    request.method_number = strcmp(method, "POST") == 0 ? M_POST : M_GET;
    request.header_only = strcmp(method, "HEAD") == 0;
    request.status = HTTP_OK;
    request.headers_in = apr_table_make(pool, 8);
    request.headers_out = apr_table_make(pool, 8);
    request.err_headers_out = apr_table_make(pool, 4);
    request.subprocess_env = apr_table_make(pool, 4);
    request.notes = apr_table_make(pool, 4);
    request.hostname = apr_pstrdup(pool, "127.0.0.1");
    request.request_time = apr_time_now();
    request.input_filters = &input_filter;
    request.proto_input_filters = &input_filter;
    input_filter.r = &request;
    input_filter.c = &connection;
    request.output_filters = &output_filter;
    output_filter.r = &request;
    output_filter.c = &connection;
    if (path != nullptr) {
        request.uri = apr_pstrdup(pool, path);
        request.parsed_uri.path = apr_pstrdup(pool, path);
    }
    if (query != nullptr) {
        request.args = apr_pstrdup(pool, query);
        request.parsed_uri.query = apr_pstrdup(pool, query);
    }
    // "/a" with "x=1" gives "/a?x=1"; an empty but non-null query still adds the "?", and a null
    // path with a null query gives an empty string, not null.
    request.unparsed_uri = apr_pstrcat(pool, path ? path : "", query ? "?" : "", query ? query : "", nullptr);
    std::lock_guard<std::mutex> hold(registry_lock);
    registry[&request] = this;
}

FakeRequest::~FakeRequest()
{
    {
        // The inner block drops the lock before the pool goes: a pool cleanup that calls fake()
        // would otherwise wait on a mutex its own thread holds. Such a cleanup finds no entry any
        // more.
        std::lock_guard<std::mutex> hold(registry_lock);
        registry.erase(&request);
    }
    apr_pool_destroy(pool);
}

void FakeRequest::header(const char* name, const char* value)
{
    // Adds without replacing, so the same name given twice stays as two entries.
    apr_table_add(request.headers_in, name, value);
}

}  // namespace doubles

using doubles::fake;

extern "C" {

AP_DECLARE(int) ap_rwrite(const void* buf, int nbyte, request_rec* r)
{
    doubles::FakeRequest* f = fake(r);
    // A negative count would turn into a huge size_t in the append below.
    if (f == nullptr || nbyte < 0)
        return -1;
    int n = nbyte;
    f->output.append(static_cast<const char*>(buf), static_cast<size_t>(n));
    r->bytes_sent += n;
    return n;
}

AP_DECLARE_NONSTD(int) ap_rprintf(request_rec* r, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // Formatting into the request's pool sets no length limit, and the text lives until that pool
    // goes.
    char* text = apr_pvsprintf(r->pool, fmt, args);
    va_end(args);
    return ap_rwrite(text, static_cast<int>(strlen(text)), r);
}

AP_DECLARE(int) ap_rflush(request_rec* r)
{
    doubles::FakeRequest* f = fake(r);
    if (f == nullptr)
        return -1;
    // Counted even when flush_result makes the flush fail; sent_bodyct rises only on success.
    ++f->flushes;
    if (f->flush_result == 0)
        r->sent_bodyct = 1;  // the headers have gone out with the flush
    return f->flush_result;
}

// The output filters as one: data buckets go to the output, a flush is counted as ap_rflush's is, and
// the pass answers flush_result (0: success).
AP_DECLARE(apr_status_t) ap_pass_brigade(ap_filter_t* filter, apr_bucket_brigade* bb)
{
    doubles::FakeRequest* f = filter != nullptr ? fake(filter->r) : nullptr;
    if (f == nullptr)
        return APR_EGENERAL;
    bool flushed = false;
    for (apr_bucket* b = APR_BRIGADE_FIRST(bb); b != APR_BRIGADE_SENTINEL(bb); b = APR_BUCKET_NEXT(b)) {
        if (APR_BUCKET_IS_FLUSH(b)) {
            ++f->flushes;
            flushed = true;
            continue;
        }
        // Other metadata, such as end-of-stream, is read like data and yields length 0, so it adds
        // nothing.
        const char* data = nullptr;
        apr_size_t length = 0;
        // A failed read ends the pass midway: "ab", an unreadable bucket, then "cd" leaves "ab" in
        // the output, already counted in bytes_sent.
        if (apr_bucket_read(b, &data, &length, APR_BLOCK_READ) != APR_SUCCESS)
            return APR_EGENERAL;
        f->output.append(data, length);
        filter->r->bytes_sent += static_cast<apr_off_t>(length);
    }
    // Tested after the loop, so a failing pass has still recorded its data and flushes. Any
    // non-zero value fails it, even with no flush bucket in the brigade.
    if (f->flush_result != 0)
        return APR_EGENERAL;
    if (flushed)
        filter->r->sent_bodyct = 1;  // the headers have gone out with the flush
    return APR_SUCCESS;
}

AP_DECLARE(void) ap_update_mtime(request_rec* r, apr_time_t dependency_mtime)
{
    // The time only moves forward: 50 followed by 30 stays 50.
    if (r->mtime < dependency_mtime)
        r->mtime = dependency_mtime;
}

AP_DECLARE(void) ap_set_last_modified(request_rec* r)
{
    char* date = static_cast<char*>(apr_palloc(r->pool, APR_RFC822_DATE_LEN));
    apr_rfc822_date(date, r->mtime);
    // The table keeps the pointer without copying, which is why the date is allocated in the
    // request's pool and not on the stack.
    apr_table_setn(r->headers_out, "Last-Modified", date);
}

AP_DECLARE(void) ap_set_content_length(request_rec* r, apr_off_t length)
{
    r->clength = length;
    apr_table_setn(r->headers_out, "Content-Length", apr_off_t_toa(r->pool, length));
}

AP_DECLARE(const char*) ap_run_http_scheme(const request_rec* r)
{
    return "http";
}

AP_DECLARE(apr_port_t) ap_run_default_port(const request_rec* r)
{
    return 80;
}

// As httpd with UseCanonicalName Off: the request's host, else the server's name.
AP_DECLARE(const char*) ap_get_server_name(request_rec* r)
{
    return r->hostname != nullptr ? r->hostname : r->server->server_hostname;
}

AP_DECLARE(apr_port_t) ap_get_server_port(const request_rec* r)
{
    doubles::FakeRequest* f = fake(r);
    // Answers the FakeRequest's server_port, not server.port; a test that wants another port sets
    // the former.
    return f ? f->server_port : 0;
}

AP_DECLARE(int) ap_setup_client_block(request_rec* r, int read_policy)
{
    doubles::FakeRequest* f = fake(r);
    r->read_chunked = 0;
    const char* te = apr_table_get(r->headers_in, "Transfer-Encoding");
    const char* cl = apr_table_get(r->headers_in, "Content-Length");
    // Transfer-Encoding wins over Content-Length, whatever its value. With neither header,
    // remaining keeps what it had, 0 in a new FakeRequest.
    if (te != nullptr) {
        r->read_chunked = 1;
        r->remaining = 0;
    } else if (cl != nullptr) {
        r->remaining = apr_atoi64(cl);
    }
    r->read_length = 0;
    return f ? f->setup_client_block_result : 0;
}

// No socket behind a fake connection: the SOAP time bound has no socket wait to cut.
AP_DECLARE(apr_socket_t*) ap_get_conn_socket(conn_rec*)
{
    return nullptr;
}

AP_DECLARE(int) ap_should_client_block(request_rec* r)
{
    doubles::FakeRequest* f = fake(r);
    if (f == nullptr)
        return 0;
    // Rests on the fields ap_setup_client_block fills in, so that call has to come first.
    if (f->should_client_block_result < 0)  // derive as httpd does
        return (r->read_chunked || r->remaining > 0) ? 1 : 0;
    return f->should_client_block_result;
}

AP_DECLARE(apr_status_t)
ap_get_brigade(ap_filter_t* filter, apr_bucket_brigade* bb, ap_input_mode_t mode, apr_read_type_e block,
               apr_off_t readbytes)
{
    doubles::FakeRequest* f = fake(filter->r);
    if (f == nullptr)
        return APR_EGENERAL;
    ++f->get_brigade_calls;
    // An exhausted script answers end-of-stream on every further call, so a read loop ends.
    if (f->input.empty()) {
        APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(bb->bucket_alloc));
        return APR_SUCCESS;
    }
    doubles::InputStep& step = f->input.front();
    if (step.kind == doubles::InputStep::Fail) {
        // Copied out first, because pop_front destroys the step that the reference names.
        apr_status_t status = step.status;
        f->input.pop_front();
        return status;
    }
    if (step.kind == doubles::InputStep::UnreadableBucket) {
        APR_BRIGADE_INSERT_TAIL(bb, doubles::unreadable_bucket_create(bb->bucket_alloc, step.status));
        f->input.pop_front();
        return APR_SUCCESS;
    }
    if (step.kind == doubles::InputStep::Eos) {
        f->input.pop_front();
        APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(bb->bucket_alloc));
        return APR_SUCCESS;
    }
    // The kind stays with a step that takes several calls, so each of its pieces is preceded by a
    // flush bucket.
    if (step.kind == doubles::InputStep::MetadataThenData)
        APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_flush_create(bb->bucket_alloc));
    size_t n = step.data.size();
    // Ten bytes read four at a time come as 4, 4 and 2, and the step leaves the queue with the
    // last piece. A negative readbytes takes everything.
    if (readbytes >= 0 && static_cast<apr_off_t>(n) > readbytes)
        n = static_cast<size_t>(readbytes);
    // With a null free function APR copies the bytes, so erasing them from the step afterwards
    // leaves the bucket intact.
    APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_heap_create(step.data.data(), n, nullptr, bb->bucket_alloc));
    step.data.erase(0, n);
    if (step.data.empty()) {
        // Read before the pop for the same reason as the status above; end-of-stream then travels
        // in the same brigade as the last bytes.
        bool eos = step.kind == doubles::InputStep::DataThenEos;
        f->input.pop_front();
        if (eos)
            APR_BRIGADE_INSERT_TAIL(bb, apr_bucket_eos_create(bb->bucket_alloc));
    }
    return APR_SUCCESS;
}

AP_DECLARE(void)
ap_hook_child_init(ap_HOOK_child_init_t* pf, const char* const* aszPre, const char* const* aszSucc, int nOrder)
{
    // The ordering lists are not recorded, here or in the other hooks. The function is kept as a
    // plain pointer, to be cast back to its own type before a call.
    doubles::registered_hooks.push_back({"child_init", reinterpret_cast<void*>(pf), nOrder});
}

AP_DECLARE(void)
ap_hook_handler(ap_HOOK_handler_t* pf, const char* const* aszPre, const char* const* aszSucc, int nOrder)
{
    doubles::registered_hooks.push_back({"handler", reinterpret_cast<void*>(pf), nOrder});
}

AP_DECLARE(void)
ap_hook_post_config(ap_HOOK_post_config_t* pf, const char* const* aszPre, const char* const* aszSucc, int nOrder)
{
    doubles::registered_hooks.push_back({"post_config", reinterpret_cast<void*>(pf), nOrder});
}

AP_DECLARE(void)
ap_hook_test_config(ap_HOOK_test_config_t* pf, const char* const* aszPre, const char* const* aszSucc, int nOrder)
{
    doubles::registered_hooks.push_back({"test_config", reinterpret_cast<void*>(pf), nOrder});
}

AP_DECLARE(void)
ap_hook_log_transaction(ap_HOOK_log_transaction_t* pf, const char* const* aszPre, const char* const* aszSucc,
                        int nOrder)
{
    doubles::registered_hooks.push_back({"log_transaction", reinterpret_cast<void*>(pf), nOrder});
}

// httpd keeps retained data in its global pool for the life of the process, zero-filled when made.
AP_DECLARE(void*) ap_retained_data_get(const char* key)
{
    std::lock_guard<std::mutex> hold(doubles::registry_lock);
    auto found = doubles::retained_data().find(key);
    // Null means the key was never created, which is how a caller tells a first configuration pass
    // from a later one.
    return found == doubles::retained_data().end() ? nullptr : found->second;
}

AP_DECLARE(void*) ap_retained_data_create(const char* key, apr_size_t size)
{
    std::lock_guard<std::mutex> hold(doubles::registry_lock);
    // Allocated outside any pool, so clearing a configuration pool leaves it in place.
    void* data = calloc(1, size);
    doubles::retained_data()[key] = data;
    return data;
}

// As httpd: & < > and " become entities; toasc (unused here) is ignored.
AP_DECLARE(char*) ap_escape_html2(apr_pool_t* p, const char* s, int toasc)
{
    std::string out;
    // Each source character is looked at once, so the ampersand of an added entity is not escaped
    // again: the three characters a<b become six.
    for (; *s; ++s) {
        switch (*s) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += *s; break;
        }
    }
    return apr_pstrdup(p, out.c_str());
}

}  // extern "C"

// httpd's User and Group as mod_unixd sets them; the state a hook runs in: the main loop.
AP_DECLARE_DATA unixd_config_rec ap_unixd_config;

AP_DECLARE(int) ap_state_query(int query)
{
    // Code that asks is told that configuration is over and the server is running; queries other
    // than the main state are answered as unsupported.
    return query == AP_SQ_MAIN_STATE ? AP_SQ_MS_RUN_MPM : AP_SQ_NOT_SUPPORTED;
}
