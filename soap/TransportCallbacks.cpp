// gSOAP's transport replaced by the web server's request I/O: response headers and bytes go into the
// response, the body comes from the input filters, and the request headers gSOAP needs are fed to its
// header parser on the first receive call.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <apr_strings.h>
#include <http_core.h>
#include <http_protocol.h>

#include "frame/RequestIO.h"
#include "platform/vtlCore.h"
#include "soap/ContextBlock.h"
#include "soap/ContextFields.h"
#include "soap/RequestBounds.h"
#include "soap/SoapExecution.h"
#include "text/TextFunctions.h"

namespace {

constexpr int kNoBinding = SOAP_FAULT;  // 12: what fsend answers without a binding

// A context the module did not lease on this thread: a copy a library made of its context
// (soap_copy, for a nested call or a thread of its own) carries the module's callbacks but no frame.
// It is answered as a closed transport, and said once per leased request (or once per thread
// outside one), so that a library calling through its copy in a loop does not flood the log.
void warn_foreign_context(const char* callback)
{
    thread_local unsigned long warned_for = 0;
    thread_local bool warned_outside = false;
    const unsigned long lease = ContextBlockLease::current();
    if (lease != 0 ? warned_for == lease : warned_outside)
        return;
    if (lease != 0)
        warned_for = lease;
    else
        warned_outside = true;
    vtl::Exception::warn(W16("gsoap: %s called with a struct soap the module did not hand out (a copy of the "
                             "service's context?): answered as a closed connection"),
                         callback);
}

RequestBinding* binding_of(struct soap* soap, const char* callback)
{
    if (soap == nullptr)
        return nullptr;
    if (!ContextBlockLease::is_leased(soap)) {
        warn_foreign_context(callback);
        return nullptr;
    }
    RequestBinding* binding = static_cast<RequestBinding*>(context_user(soap));
    return binding != nullptr && binding->request != nullptr ? binding : nullptr;
}

// Copies the pieces into a fixed-width field when all of them fit with the terminator; otherwise the
// field is left empty: a cut address would name another one.
void set_field(char* field, size_t size, std::initializer_list<const char*> pieces)
{
    size_t total = 0;
    for (const char* piece : pieces)
        total += piece != nullptr ? strlen(piece) : 0;
    if (size == 0)
        return;
    if (total >= size) {
        field[0] = '\0';
        return;
    }
    char* out = field;
    for (const char* piece : pieces) {
        if (piece == nullptr)
            continue;
        size_t n = strlen(piece);
        memcpy(out, piece, n);
        out += n;
    }
    *out = '\0';
}

template <size_t N>
void set_field(char (&field)[N], std::initializer_list<const char*> pieces)
{
    set_field(field, N, pieces);
}

void set_field(ContextText field, std::initializer_list<const char*> pieces)
{
    set_field(field.text, field.size, pieces);
}

// True once a bound has ended the exchange: from then on gSOAP's answer is dropped, and the module
// answers in its place after soap_serve.
bool answer_dropped(RequestBinding* binding)
{
    return binding->bounds != nullptr && binding->bounds->failure != BoundFailure::None;
}

bool path_is(const request_rec* r, const char* path)
{
    return r->parsed_uri.path != nullptr && vtl::equalsNoCase(r->parsed_uri.path, path);
}

// The header names the callbacks act on, told apart by length first: each name is compared with at
// most the one or two known names of its length, not with each in turn.
enum class Header { Other, Host, Cookie, Status, SoapAction, SetCookie, ContentType, ContentLength, WwwAuthenticate };

Header header_of(const char* name)
{
    struct Known {
        const char* name;
        size_t length;
        Header header;
    };
    static const Known known[] = {
        {"Host", 4, Header::Host},
        {"Cookie", 6, Header::Cookie},
        {"Status", 6, Header::Status},
        {"SOAPAction", 10, Header::SoapAction},
        {"Set-Cookie", 10, Header::SetCookie},
        {"Content-Type", 12, Header::ContentType},
        {"Content-Length", 14, Header::ContentLength},
        {"WWW-Authenticate", 16, Header::WwwAuthenticate},
    };
    const size_t length = strlen(name);
    for (const Known& k : known) {
        if (k.length == length && vtl::equalsNoCase(name, k.name))
            return k.header;
    }
    return Header::Other;
}

}  // namespace

// The binding and the module's callbacks put into the context, after the library's soap_init.
void install_soap_callbacks(request_rec* r, RequestBinding* binding, SoapContextBlock* context)
{
    struct soap* soap = &context->soap;
    binding->request = r;
    binding->previous_fparse = context_fparse(soap);
    context_user(soap) = binding;
    context_frecv(soap) = frecv;
    context_fsend(soap) = fsend;
    context_fparse(soap) = fparse;
    context_fposthdr(soap) = fposthdr;
}

extern "C" int fposthdr(struct soap* soap, const char* name, const char* value)
{
    if (soap != nullptr && !ContextBlockLease::is_leased(soap)) {
        warn_foreign_context("fposthdr");
        return SOAP_EOF;
    }
    RequestBinding* binding = binding_of(soap, "fposthdr");
    if (binding == nullptr || name == nullptr || answer_dropped(binding))
        return 0;
    request_rec* r = binding->request;
    if (value == nullptr) {
        // The status line: an HTTP error status the service chose goes out as that status, also
        // from libraries that write their response before soap_serve returns.
        const int status = context_status(soap);
        if (status >= 400 && status <= 599)
            r->status = status;
        return 0;
    }
    const Header header = header_of(name);
    if (header == Header::SoapAction || header == Header::WwwAuthenticate) {
        apr_table_set(r->headers_out, name, value);
    } else if (header == Header::ContentType) {
        r->content_type = apr_pstrdup(r->pool, value);
    } else if (header == Header::ContentLength) {
        int32_t length = static_cast<int32_t>(atoi(value));
        ap_set_content_length(r, static_cast<apr_off_t>(length));
    } else if (header == Header::SetCookie) {
        apr_table_add(r->headers_out, name, value);
    }
    return 0;
}

extern "C" int fsend(struct soap* soap, const char* data, size_t length)
{
    if (soap != nullptr && !ContextBlockLease::is_leased(soap)) {
        warn_foreign_context("fsend");
        return SOAP_EOF;
    }
    RequestBinding* binding = binding_of(soap, "fsend");
    if (binding == nullptr)
        return kNoBinding;
    request_rec* r = binding->request;
    if (binding->bounds != nullptr && (answer_dropped(binding) || request_deadline_passed(binding->bounds))) {
        // Once part of the answer is out, no fault can follow: gSOAP stops and the connection ends.
        const bool started = r->sent_bodyct != 0 || r->bytes_sent != 0;
        return started ? SOAP_EOF : 0;
    }
    // A client that does not read waits at most until the exchange's bound, not httpd's Timeout.
    SocketWaitBound wait(binding->bounds);
    // gSOAP hands over at most its buffer; larger pieces (never seen) are written in int-sized parts.
    int sent = 0;
    if (!write_response_bytes(r, data, length, &sent))
        vtl::Exception::trace(W16("YEAH sent %d, len: %d, lenoffset %d"), sent, static_cast<int>(length),
                              static_cast<int>(length));
    int flushed = ap_rflush(r);
    if (flushed != 0)
        vtl::Exception::trace(W16("FLUSHED  len: %d"), flushed);
    return 0;
}

extern "C" int fparse(struct soap*)
{
    return 0;
}

extern "C" size_t frecv(struct soap* soap, char* buffer, size_t size)
{
    RequestBinding* binding = binding_of(soap, "frecv");
    if (binding == nullptr)
        return 0;
    request_rec* r = binding->request;
    if (!binding->headers_fed) {
        apr_table_do(feed_request_header, soap, r->headers_in, nullptr);
        binding->headers_fed = 1;
    }
    if (r->remaining < 0 || (r->remaining == 0 && !r->read_chunked))
        return 0;
    RequestBounds* bounds = binding->bounds;
    if (bounds != nullptr && (bounds->body_failed || answer_dropped(binding) || request_deadline_passed(bounds)))
        return 0;  // gSOAP sees the body end; after a bound, the module answers after soap_serve

    SoapContextBlock* context = context_block_of(soap);
    BodyReadFailure failure{nullptr, APR_SUCCESS};
    long result;
    bool deadline_reached = false;
    {
        SocketWaitBound wait(bounds);
        result = read_client_block(r, &context->read_brigade, &context->read_bucket, &context->read_offset, buffer,
                                   size, &failure);
        deadline_reached = result < 0 && wait.reached_deadline();
    }
    if (result > 0 && (bounds == nullptr || scan_body_bytes(bounds, buffer, static_cast<apr_size_t>(result))))
        return static_cast<size_t>(result);
    if (context->read_brigade != nullptr) {
        apr_brigade_destroy(context->read_brigade);
        context->read_brigade = nullptr;
    }
    if (result >= 0)
        return 0;
    // One line per failed read: none when the filter has answered the request itself (a body past
    // LimitRequestBody gets httpd's 413) or when the exchange's own time bound ended the wait.
    if (bounds != nullptr)
        bounds->body_failed = true;
    if (failure.status == AP_FILTER_ERROR) {
        if (bounds != nullptr)
            bounds->failure = BoundFailure::AnsweredByHttpd;
    } else if (bounds != nullptr && deadline_reached && APR_STATUS_IS_TIMEUP(failure.status)) {
        bounds->failure = BoundFailure::TimedOut;
    } else if (bounds == nullptr || !request_deadline_passed(bounds)) {
        warn_body_read_failure(r, failure);
    }
    if (size > 0)
        buffer[0] = '\0';
    return 0;
}

extern "C" int feed_request_header(void* record, const char* name, const char* value)
{
    struct soap* soap = static_cast<struct soap*>(record);
    RequestBinding* binding = binding_of(soap, "feed_request_header");
    if (binding == nullptr || name == nullptr)
        return 0;
    request_rec* r = binding->request;

    const Header header = header_of(name);
    const bool for_parser = header == Header::SoapAction || header == Header::ContentType || header == Header::Status ||
                            header == Header::ContentLength ||
                            (header == Header::Cookie && path_is(r, "/corvane/locator"));
    if (for_parser) {
        if (context_fparsehdr(soap) != nullptr)
            context_fparsehdr(soap)(soap, name, value);
        return 1;
    }
    if (header == Header::Host) {
        SoapContextBlock* context = context_block_of(soap);
        set_field(context_endpoint(soap), {ap_run_http_scheme(r), "://", value, r->uri});
        set_field(context_path(soap), {r->uri});
        set_field(context_host(soap), {r->hostname});
        apr_port_t port = ap_get_server_port(r);
        context_port(soap) = port != 0 ? port : r->server->port;
        set_field(context->server_ip, {r->connection->local_ip});
        set_field(context->client_ip, {r->connection->client_ip});
    }
    return 1;
}
