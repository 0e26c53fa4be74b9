// gSOAP's transport replaced by the web server's request I/O: response headers and bytes go into the
// response, the body comes from the input filters, and the request headers gSOAP needs are fed to its
// header parser on the first receive call.
#include "soap/TransportCallbacks.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string>

#include <strings.h>

#include <apr_strings.h>
#include <http_core.h>
#include <http_protocol.h>

#include "context/ContextBlock.h"
#include "context/ContextFields.h"
#include "frame/RequestIO.h"
#include "platform/vtlCore.h"
#include "soap/BodyReader.h"
#include "soap/HeaderNames.h"
#include "soap/OutgoingConnections.h"
#include "soap/RequestBounds.h"
#include "soap/SoapModes.h"
#include "text/TextFunctions.h"

using soapheaders::Header;
using soapheaders::header_of;

namespace {

constexpr int kNoBinding = SOAP_FAULT;  // 12: what fsend answers without a binding

// A context the module did not lease on this thread: a copy a library made of its context
// (soap_copy, for a nested call or a thread of its own) carries the module's callbacks but no frame.
// It is answered as a closed connection and said once per leased request, or at most once a second
// from threads that serve none, so that a library calling through its copies in a loop does not flood
// the log.
void warn_foreign_context(const char* callback)
{
    thread_local unsigned long warned_for = 0;
    static apr_time_t last_outside = 0;
    const unsigned long lease = ContextBlockLease::current();
    if (lease != 0) {
        if (warned_for == lease)
            return;
        warned_for = lease;
    } else {
        const apr_time_t now = apr_time_now();
        apr_time_t last = __atomic_load_n(&last_outside, __ATOMIC_RELAXED);
        if (now - last < apr_time_from_sec(1) ||
            !__atomic_compare_exchange_n(&last_outside, &last, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            return;
    }
    vtl::Exception::warn(W16("gsoap: %s called with a struct soap the module did not hand out (a copy of the "
                             "service's context?): answered as a closed connection"),
                         callback);
}

// The binding of a block known to be leased on this thread.
RequestBinding* binding_of_leased(struct soap* soap)
{
    RequestBinding* binding = static_cast<RequestBinding*>(context_user(soap));
    return binding != nullptr && binding->request != nullptr ? binding : nullptr;
}

RequestBinding* binding_of(struct soap* soap, const char* callback)
{
    if (soap == nullptr)
        return nullptr;
    if (!ContextBlockLease::is_leased(soap)) {
        warn_foreign_context(callback);
        return nullptr;
    }
    return binding_of_leased(soap);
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

// gSOAP tells a DIME message by its first byte only after an HTTP header it has parsed itself: on a
// body alone its blank skipping takes that byte (every DIME flags byte lies below 0x21) and would go
// on into the record header. The first byte comes back as gSOAP's lookahead, lifted above the blanks
// (gSOAP keeps its low 8 bits), so the skipping stops there, and the message is read as DIME.
void lift_dime_start(struct soap* soap, const request_rec* r, unsigned char first)
{
    const char* type = apr_table_get(r->headers_in, "Content-Type");
    if (type == nullptr || strncasecmp(type, "application/dime", 16) != 0 || (first & 0xF8) != SOAP_DIME_VERSION)
        return;
    context_ahead(soap) = 0x100 | first;
    context_mode(soap) |= SOAP_ENC_DIME;
}

// The code of gSOAP's status line: "Status: 500 Internal Server Error" (or "HTTP/1.1 500 ..." from a
// library that set an output stream of its own); 0 when the line carries none.
int announced_status(const char* line)
{
    const char* space = strchr(line, ' ');
    if (space == nullptr)
        return 0;
    int code = 0;
    const char* digit = space + 1;
    for (int i = 0; i < 3; ++i, ++digit) {
        if (*digit < '0' || *digit > '9')
            return 0;
        code = code * 10 + (*digit - '0');
    }
    return *digit == ' ' || *digit == '\0' ? code : 0;
}

bool path_is(const request_rec* r, const char* path)
{
    return r->parsed_uri.path != nullptr && vtl::equalsNoCase(r->parsed_uri.path, path);
}

// The request headers gSOAP's header parser is fed: what it acts on for a SOAP request.
bool fed_to_parser(const request_rec* r, Header header)
{
    return header == Header::SoapAction || header == Header::ContentType || header == Header::Status ||
           header == Header::ContentLength || header == Header::Authorization ||
           (header == Header::Cookie && path_is(r, "/corvane/locator"));
}

// The address fields as httpd saw the request: the endpoint (scheme, the Host header, path), gSOAP's
// host and port, and the two addresses of the connection.
void fill_address_fields(struct soap* soap, request_rec* r, const char* host, const char* endpoint_path)
{
    SoapContextBlock* context = context_block_of(soap);
    set_field(context_endpoint(soap), {ap_run_http_scheme(r), "://", host, endpoint_path});
    set_field(context_host(soap), {r->hostname});
    apr_port_t port = ap_get_server_port(r);
    context_port(soap) = port != 0 ? port : r->server->port;
    set_field(context->server_ip, {r->connection->local_ip});
    set_field(context->client_ip, {r->connection->client_ip});
}

// A method handler's answer: the status of gSOAP's status line and every header it writes, but those
// that httpd writes itself for the connection (Date, Server, Connection, Keep-Alive, Transfer-Encoding).
int post_method_header(request_rec* r, RequestBinding* binding, const char* name, const char* value)
{
    if (value == nullptr) {
        const int code = announced_status(name);
        if (binding->announced_status == 0 && code >= 200 && code <= 599) {
            binding->announced_status = code;
            r->status = code;
        }
        return 0;
    }
    switch (header_of(name)) {
    case Header::ContentType: r->content_type = apr_pstrdup(r->pool, value); break;
    case Header::ContentLength: ap_set_content_length(r, static_cast<apr_off_t>(apr_atoi64(value))); break;
    case Header::Date:
    case Header::Server:
    case Header::KeepAlive:
    case Header::Connection:
    case Header::TransferEncoding: break;
    default: apr_table_add(r->headers_out, name, value); break;
    }
    return 0;
}

struct HeadText {
    request_rec* r;
    std::string* text;
};

int add_head_line(void* record, const char* name, const char* value)
{
    HeadText* head = static_cast<HeadText*>(record);
    const Header header = header_of(name);
    // A chunked body goes to gSOAP in chunks (frecv), as its client sent it; the CORS request headers
    // are what gSOAP's OPTIONS handler answers a preflight by.
    if (header == Header::Host || header == Header::TransferEncoding || header == Header::Origin ||
        header == Header::CorsMethod || header == Header::CorsHeaders || fed_to_parser(head->r, header))
        head->text->append(name).append(": ").append(value).append("\r\n");
    return 1;
}

// The first bytes of an answer with an error status, where a fault's code is, for the request's notes.
constexpr size_t kAnswerStart = 2048;
void keep_answer_start(RequestBinding* binding, const char* data, size_t length)
{
    request_rec* r = binding->request;
    if (r->status < 400 || binding->answer_start_length == kAnswerStart)
        return;
    if (binding->answer_start == nullptr)
        binding->answer_start = static_cast<char*>(apr_palloc(r->pool, kAnswerStart));
    const size_t n = std::min(length, kAnswerStart - binding->answer_start_length);
    memcpy(binding->answer_start + binding->answer_start_length, data, n);
    binding->answer_start_length += n;
}

}  // namespace

const char* gsoap_request_head(request_rec* r, size_t* length)
{
    std::string text;
    text.append(r->method)
        .append(" ")
        .append(r->unparsed_uri != nullptr ? r->unparsed_uri : "/")
        .append(" HTTP/1.1\r\n");
    HeadText head{r, &text};
    apr_table_do(add_head_line, &head, r->headers_in, nullptr);
    text.append("\r\n");
    *length = text.size();
    return apr_pstrmemdup(r->pool, text.data(), text.size());
}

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
    if (context_has_fpreparefinalrecv(soap)) {
        binding->previous_fpreparefinalrecv = context_fpreparefinalrecv(soap);
        context_fpreparefinalrecv(soap) = fpreparefinalrecv;
    }
}

extern "C" int fpreparefinalrecv(struct soap* soap)
{
    RequestBinding* binding = binding_of(soap, "fpreparefinalrecv");
    if (binding == nullptr)
        return SOAP_OK;
    // The names and ids of the message's last receive are counted before the operation runs.
    if (binding->bounds != nullptr &&
        (!attribute_names_within(binding->bounds, context_attributes(soap)) || !ids_within(binding->bounds, soap)))
        return SOAP_EOF;
    return binding->previous_fpreparefinalrecv != nullptr ? binding->previous_fpreparefinalrecv(soap) : SOAP_OK;
}

extern "C" int fposthdr(struct soap* soap, const char* name, const char* value)
{
    if (soap == nullptr)
        return 0;
    if (!ContextBlockLease::is_leased(soap)) {
        warn_foreign_context("fposthdr");
        return SOAP_EOF;
    }
    RequestBinding* binding = binding_of_leased(soap);
    if (relaying(binding))
        return binding->relay->gsoap_fposthdr(soap, name, value);
    if (binding == nullptr || name == nullptr || answer_dropped(binding))
        return 0;
    request_rec* r = binding->request;
    if (binding->method_handler)
        return post_method_header(r, binding, name, value);
    if (value == nullptr) {
        // The status line ("Status: 500 Internal Server Error"), before the first byte goes out: a
        // library that writes its answer from inside soap_serve (gSOAP's own soap_serve sends a fault
        // there) can no longer change the status afterwards.
        r->status = soapmodes::http_status_for_answer(context_status(soap), announced_status(name), r->status);
        return 0;
    }
    const Header header = header_of(name);
    if (header == Header::SoapAction) {
        apr_table_set(r->headers_out, name, value);
    } else if (header == Header::WwwAuthenticate) {
        // One header per challenge, in gSOAP's order (httpda offers SHA-256, then MD5).
        apr_table_add(r->headers_out, name, value);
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
    if (soap == nullptr)
        return kNoBinding;
    if (!ContextBlockLease::is_leased(soap)) {
        warn_foreign_context("fsend");
        return SOAP_EOF;
    }
    RequestBinding* binding = binding_of_leased(soap);
    if (binding == nullptr)
        return kNoBinding;
    if (relaying(binding))
        return binding->relay->gsoap_fsend(soap, data, length);
    request_rec* r = binding->request;
    if (binding->bounds != nullptr && (answer_dropped(binding) || request_deadline_passed(binding->bounds))) {
        // Once part of the answer is out, no fault can follow: gSOAP stops and the connection ends.
        const bool started = r->sent_bodyct != 0 || r->bytes_sent != 0;
        return started ? SOAP_EOF : 0;
    }
    keep_answer_start(binding, data, length);
    // A client that does not read waits at most until the exchange's bound, not httpd's Timeout.
    SocketWaitBound wait(binding->bounds);
    // Each piece goes out at once, as gSOAP's own server sends it: the bytes and a flush in one pass.
    // On an aborted connection ap_rwrite would have refused the bytes (-1) and only the flush gone.
    int flushed = 0;
    if (r->connection->aborted) {
        vtl::Exception::trace(W16("YEAH sent %d, len: %d, lenoffset %d"), -1, static_cast<int>(length),
                              static_cast<int>(length));
        flushed = ap_rflush(r);
    } else if (send_response_bytes_flushed(r, data, length) != APR_SUCCESS) {
        flushed = -1;
    }
    if (flushed != 0)
        vtl::Exception::trace(W16("FLUSHED  len: %d"), flushed);
    return 0;
}

// gSOAP's HTTP header parse: httpd has read the request line and headers, so the headers gSOAP needs
// are fed to its header parser from httpd's table, once per request.
extern "C" int fparse(struct soap* soap)
{
    RequestBinding* binding = binding_of(soap, "fparse");
    if (relaying(binding))
        return binding->relay->gsoap_fparse(soap);
    if (binding != nullptr && binding->method_handler) {
        // gSOAP's own parser (the one soap_init set) reads the request line and headers that frecv
        // hands it first, as its standalone server reads them from the socket: it notes the method, the
        // path with its query, and the headers; the addresses are then set as httpd saw them.
        if (binding->headers_given)
            return SOAP_OK;
        binding->headers_given = 1;
        const int parsed = binding->previous_fparse != nullptr ? binding->previous_fparse(soap) : SOAP_OK;
        fill_address_fields(soap, binding->request, apr_table_get(binding->request->headers_in, "Host"),
                            context_path(soap).text);
        return parsed;
    }
    if (binding != nullptr && !binding->headers_given) {
        binding->headers_given = 1;
        apr_table_do(feed_request_header, soap, binding->request->headers_in, nullptr);
    }
    return 0;
}

namespace {

// Feed the headers once: on the first receive, the request headers go to gSOAP's header parser. False
// when a parse function failed; its error is then the context's.
bool feed_headers_once(struct soap* soap, RequestBinding* binding)
{
    if (binding->headers_fed)
        return true;
    // Set first: a parse function that reads (gSOAP's own) gets the body, not this call again.
    binding->headers_fed = 1;
    // Through the context's fparse, as gSOAP's own server parses the headers it reads: a plugin
    // that wraps fparse (httpda sets up its body digest there) runs around the module's feed. gSOAP
    // itself never calls fparse here, the body being XML, not a request line. gSOAP's own parse
    // (the one soap_init set) would read the body as headers: it is left out.
    int (*parse)(struct soap*) = context_fparse(soap);
    const int parsed = parse != nullptr && parse != binding->previous_fparse ? parse(soap) : SOAP_OK;
    fparse(soap);  // a wrapper that did not pass the call on: the headers still reach gSOAP
    if (parsed != SOAP_OK) {
        context_error(soap) = parsed;
        return false;
    }
    return true;
}

// False when gSOAP is to see the body end without a read: all of it has been read, or a bound has
// ended the exchange (the module then answers after soap_serve), or the client fell below the pace.
bool body_readable(struct soap* soap, RequestBinding* binding)
{
    const request_rec* r = binding->request;
    if (r->remaining < 0 || (r->remaining == 0 && !r->read_chunked))
        return false;
    RequestBounds* bounds = binding->bounds;
    if (bounds == nullptr)
        return true;
    // Before the body's first bytes gSOAP has read no name and no id.
    if (bounds->body_failed || answer_dropped(binding) || request_deadline_passed(bounds) ||
        (binding->body_started &&
         (!attribute_names_within(bounds, context_attributes(soap)) || !ids_within(bounds, soap))))
        return false;
    if (!body_pace_kept(bounds)) {
        bounds->body_failed = true;
        r->connection->keepalive = AP_CONN_CLOSE;
        return false;
    }
    return true;
}

// One read of the body into the caller's buffer, waiting at most until the exchange's bound.
struct BodyRead {
    long result;  // a count, 0 at the end, -1 on failure
    BodyReadFailure failure;
    apr_off_t remaining_before;
    bool deadline_reached;  // the failure is the exchange's own time bound ending the wait
};

BodyRead read_body(request_rec* r, SoapContextBlock* context, RequestBounds* bounds, char* buffer, size_t size)
{
    BodyRead read{0, {nullptr, APR_SUCCESS}, r->remaining, false};
    SocketWaitBound wait(bounds);
    read.result = read_client_block(r, &context->read_brigade, &context->read_bucket, &context->read_offset, buffer,
                                    size, &read.failure);
    read.deadline_reached = read.result < 0 && wait.reached_deadline();
    return read;
}

// Report a failed read: one line per failed read, none when the filter has answered the request itself
// (a body past LimitRequestBody gets httpd's 413) or when the exchange's own time bound ended the wait.
void report_failed_read(const request_rec* r, RequestBounds* bounds, const BodyRead& read)
{
    if (bounds != nullptr)
        bounds->body_failed = true;
    if (read.failure.status == AP_FILTER_ERROR) {
        if (bounds != nullptr)
            bounds->failure = BoundFailure::AnsweredByHttpd;
    } else if (bounds != nullptr && read.deadline_reached && APR_STATUS_IS_TIMEUP(read.failure.status)) {
        bounds->failure = BoundFailure::TimedOut;
    } else if (bounds == nullptr || !request_deadline_passed(bounds)) {
        // The line operators search for, then the reader's with the call that failed and why.
        vtl::Exception::warn(W16("Error in frecv calling ap_get_client_block_ex, nRet = %i, remaining (before) = "
                                 "%i, remaining (after) = %i"),
                             static_cast<int32_t>(read.result), static_cast<int32_t>(read.remaining_before),
                             static_cast<int32_t>(r->remaining));
        warn_body_read_failure(r, read.failure);
    }
}

}  // namespace

namespace {

// The body as httpd's input filters hand it over (dechunked), within the exchange's bounds.
size_t receive_body(struct soap* soap, RequestBinding* binding, char* buffer, size_t size)
{
    if (!body_readable(soap, binding))
        return 0;
    request_rec* r = binding->request;
    RequestBounds* bounds = binding->bounds;
    size = bounded_receive_size(bounds, size);

    SoapContextBlock* context = context_block_of(soap);
    const BodyRead read = read_body(r, context, bounds, buffer, size);
    if (read.result > 0 && (bounds == nullptr || count_body_bytes(bounds, static_cast<apr_size_t>(read.result)))) {
        if (!binding->method_handler && binding->operation_scan.state != OperationScan::Done)
            scan_operation(&binding->operation_scan, buffer, static_cast<size_t>(read.result));
        if (!binding->body_started) {
            binding->body_started = 1;
            lift_dime_start(soap, r, static_cast<unsigned char>(buffer[0]));
        }
        return static_cast<size_t>(read.result);
    }
    if (context->read_brigade != nullptr) {
        apr_brigade_destroy(context->read_brigade);
        context->read_brigade = nullptr;
    }
    if (read.result >= 0)
        return 0;
    report_failed_read(r, bounds, read);
    if (size > 0)
        buffer[0] = '\0';
    return 0;
}

// A chunked body for a method handler, framed in chunks again as its client sent it: gSOAP's parser was
// told Transfer-Encoding: chunked, and its handlers read such a body to its last chunk (with neither a
// length nor chunks gSOAP takes a body to be empty). A body that fails or is cut by a bound gets no last
// chunk, so that gSOAP sees it end early.
size_t receive_rechunked(struct soap* soap, RequestBinding* binding, char* buffer, size_t size)
{
    constexpr size_t kRoom = 16 + 2;  // a size line of up to 14 hex digits, and the CRLF after the data
    static const char kLastChunk[] = "0\r\n\r\n";
    if (binding->rechunk_ended || size < kRoom + sizeof kLastChunk)
        return 0;
    const size_t n = receive_body(soap, binding, buffer + 16, size - kRoom);
    if (n == 0) {
        const RequestBounds* bounds = binding->bounds;
        binding->rechunk_ended = true;
        if (bounds != nullptr && (bounds->body_failed || bounds->failure != BoundFailure::None))
            return 0;
        memcpy(buffer, kLastChunk, sizeof kLastChunk - 1);
        return sizeof kLastChunk - 1;
    }
    char line[17];
    const int length = snprintf(line, sizeof line, "%zx\r\n", n);
    memmove(buffer + length, buffer + 16, n);
    memcpy(buffer, line, static_cast<size_t>(length));
    memcpy(buffer + length + n, "\r\n", 2);
    return static_cast<size_t>(length) + n + 2;
}

template <typename T>
T& parsed_field(struct soap* soap, size_t offset)
{
    return *reinterpret_cast<T*>(reinterpret_cast<char*>(soap) + offset);
}

// True when the value holds "dime", "multipart" or "action" in any case (the three searches gSOAP's
// parser would act on), in one pass over the value.
bool names_attachments_or_action(const char* value)
{
    for (const char* at = value; *at != '\0'; ++at) {
        switch (*at | 0x20) {
        case 'd':
            if (strncasecmp(at, "dime", 4) == 0)
                return true;
            break;
        case 'm':
            if (strncasecmp(at, "multipart", 9) == 0)
                return true;
            break;
        case 'a':
            if (strncasecmp(at, "action", 6) == 0)
                return true;
            break;
        default: break;
        }
    }
    return false;
}

// What gSOAP's own header parser (http_parse_header) sets of a SOAPAction, a Content-Length and a
// Content-Type that names no attachments and no action, set as it sets it; false for any other header
// or value, and while the context's parser is not gSOAP's own (a plugin's wrapper, a library's own),
// which then gets the header.
bool set_as_gsoap_parser_would(struct soap* soap, request_rec* r, Header header, const char* value)
{
    const ContextLayout& layout = context_fields::layout_of(soap);
    if (layout.gsoap_parsehdr == nullptr || layout.parsed.action == kNoField ||
        reinterpret_cast<const void*>(context_fparsehdr(soap)) != layout.gsoap_parsehdr)
        return false;
    switch (header) {
    case Header::ContentType:
        // DIME and MIME types, and an action parameter, are gSOAP's to read.
        if (names_attachments_or_action(value))
            return false;
        parsed_field<const char*>(soap, layout.parsed.http_content) = apr_pstrdup(r->pool, value);
        return true;
    case Header::ContentLength: {
        auto& length = parsed_field<decltype(soap::length)>(soap, layout.parsed.length);
        length = strtoull(value, nullptr, 10);
        if (length == 0)
            parsed_field<decltype(soap::body)>(soap, layout.parsed.body) = 0;
        return true;
    }
    case Header::SoapAction: {
        // Quoted: gSOAP drops the opening quote and the last character.
        char* action = apr_pstrdup(r->pool, *value == '"' ? value + 1 : value);
        if (*value == '"' && *action != '\0')
            action[strlen(action) - 1] = '\0';
        parsed_field<char*>(soap, layout.parsed.action) = action;
        return true;
    }
    default: return false;
    }
}

}  // namespace

extern "C" size_t frecv(struct soap* soap, char* buffer, size_t size)
{
    RequestBinding* binding = binding_of(soap, "frecv");
    if (relaying(binding))
        return binding->relay->gsoap_frecv(soap, buffer, size);
    if (binding == nullptr)
        return 0;
    if (binding->method_handler) {
        // The request line and headers first, for gSOAP's own parser (fparse above); then the body.
        binding->headers_fed = 1;
        if (binding->request_head_sent < binding->request_head_length) {
            const size_t n = std::min(size, binding->request_head_length - binding->request_head_sent);
            memcpy(buffer, binding->request_head + binding->request_head_sent, n);
            binding->request_head_sent += n;
            return n;
        }
        if (binding->request->read_chunked)
            return receive_rechunked(soap, binding, buffer, size);
    }
    if (!feed_headers_once(soap, binding))
        return 0;
    return receive_body(soap, binding, buffer, size);
}

extern "C" int feed_request_header(void* record, const char* name, const char* value)
{
    struct soap* soap = static_cast<struct soap*>(record);
    RequestBinding* binding = binding_of(soap, "feed_request_header");
    if (binding == nullptr || name == nullptr)
        return 0;
    request_rec* r = binding->request;

    const Header header = header_of(name);
    if (fed_to_parser(r, header)) {
        if (context_fparsehdr(soap) != nullptr && !set_as_gsoap_parser_would(soap, r, header, value))
            context_fparsehdr(soap)(soap, name, value);
        return 1;
    }
    if (header == Header::Host) {
        fill_address_fields(soap, r, value, r->uri);
        set_field(context_path(soap), {r->uri});
    }
    return 1;
}
