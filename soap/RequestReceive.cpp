// gSOAP's receive callback on httpd's request I/O: the body comes from the input filters, and the
// request headers gSOAP needs are fed to its header parser on the first receive call.
#include "soap/RequestReceive.h"

#include <cstdint>
#include <cstring>
#include <algorithm>
#include <cstdio>

#include <strings.h>

#include <httpd.h>

#include "context/ContextBlock.h"
#include "context/ContextFields.h"
#include "frame/RequestIO.h"
#include "platform/vtlCore.h"
#include "soap/BodyReader.h"
#include "soap/CallbackSupport.h"
#include "soap/HeaderFeed.h"
#include "soap/OutgoingConnections.h"
#include "soap/RequestBounds.h"
#include "soap/TransportCallbacks.h"

using callback_support::answer_dropped;
using callback_support::binding_of;

namespace {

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
