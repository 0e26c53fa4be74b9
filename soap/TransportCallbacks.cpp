// gSOAP's transport replaced by the web server's request I/O, the send side: response headers and bytes
// go into the response. The context gets the module's callbacks here; the receive side is in
// RequestReceive.cpp and HeaderFeed.cpp.
#include "soap/TransportCallbacks.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include <apr_strings.h>
#include <http_core.h>
#include <http_protocol.h>

#include "context/ContextBlock.h"
#include "context/ContextFields.h"
#include "frame/RequestIO.h"
#include "platform/vtlCore.h"
#include "soap/CallbackSupport.h"
#include "soap/HeaderFeed.h"
#include "soap/HeaderNames.h"
#include "soap/OutgoingConnections.h"
#include "soap/RequestBounds.h"
#include "soap/RequestReceive.h"
#include "soap/SoapModes.h"

using callback_support::answer_dropped;
using callback_support::binding_of;
using callback_support::binding_of_leased;
using callback_support::warn_foreign_context;
using soapheaders::Header;
using soapheaders::header_of;

namespace {

constexpr int kNoBinding = SOAP_FAULT;  // 12: what fsend answers without a binding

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
