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
#include "soap/SoapExecution.h"
#include "text/TextFunctions.h"

namespace {

constexpr int kNoBinding = SOAP_FAULT;  // 12: what fsend answers without a binding

RequestBinding* binding_of(struct soap* soap)
{
    if (soap == nullptr)
        return nullptr;
    RequestBinding* binding = static_cast<RequestBinding*>(soap->user);
    return binding != nullptr && binding->request != nullptr ? binding : nullptr;
}

// Copies the pieces into a fixed-width field when all of them fit with the terminator; otherwise the
// field is left empty: a cut address would name another one.
template <size_t N>
void set_field(char (&field)[N], std::initializer_list<const char*> pieces)
{
    size_t total = 0;
    for (const char* piece : pieces)
        total += piece != nullptr ? strlen(piece) : 0;
    if (total >= N) {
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

bool path_is(const request_rec* r, const char* path)
{
    return r->parsed_uri.path != nullptr && vtl::equalsNoCase(r->parsed_uri.path, path);
}

}  // namespace

// The binding and the module's callbacks put into the context, after the library's soap_init.
void install_soap_callbacks(request_rec* r, RequestBinding* binding, SoapContextBlock* context)
{
    struct soap* soap = &context->soap;
    binding->request = r;
    binding->previous_fparse = soap->fparse;
    soap->user = binding;
    soap->frecv = frecv;
    soap->fsend = fsend;
    soap->fparse = fparse;
    soap->fposthdr = fposthdr;
}

extern "C" int fposthdr(struct soap* soap, const char* name, const char* value)
{
    RequestBinding* binding = binding_of(soap);
    if (binding == nullptr || value == nullptr || name == nullptr)
        return 0;
    request_rec* r = binding->request;
    if (vtl::equalsNoCase(name, "SOAPAction")) {
        apr_table_set(r->headers_out, name, value);
    } else if (vtl::equalsNoCase(name, "Content-Type")) {
        r->content_type = apr_pstrdup(r->pool, value);
    } else if (vtl::equalsNoCase(name, "Content-Length")) {
        int32_t length = static_cast<int32_t>(atoi(value));
        ap_set_content_length(r, static_cast<apr_off_t>(length));
    } else if (vtl::equalsNoCase(name, "Set-Cookie")) {
        apr_table_add(r->headers_out, name, value);
    }
    return 0;
}

extern "C" int fsend(struct soap* soap, const char* data, size_t length)
{
    RequestBinding* binding = binding_of(soap);
    if (binding == nullptr)
        return kNoBinding;
    request_rec* r = binding->request;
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
    RequestBinding* binding = binding_of(soap);
    if (binding == nullptr)
        return 0;
    request_rec* r = binding->request;
    if (!binding->headers_fed) {
        apr_table_do(feed_request_header, soap, r->headers_in, nullptr);
        binding->headers_fed = 1;
    }
    if (r->remaining < 0 || (r->remaining == 0 && !r->read_chunked))
        return 0;

    SoapContextBlock* context = context_block_of(soap);
    apr_off_t before = r->remaining;
    long result = ap_get_client_block_ex(r, &context->read_brigade, &context->read_bucket, &context->read_offset,
                                         buffer, size);
    apr_off_t after = r->remaining;
    if (result > 0)
        return static_cast<size_t>(result);
    if (context->read_brigade != nullptr) {
        apr_brigade_destroy(context->read_brigade);
        context->read_brigade = nullptr;
    }
    if (result == 0)
        return 0;
    vtl::Exception::warn(W16("Error in frecv calling ap_get_client_block_ex, nRet = %i, remaining (before) = %i, "
                             "remaining (after) = %i"),
                         static_cast<int32_t>(result), static_cast<int32_t>(before), static_cast<int32_t>(after));
    if (size > 0)
        buffer[0] = '\0';
    return 0;
}

extern "C" int feed_request_header(void* record, const char* name, const char* value)
{
    struct soap* soap = static_cast<struct soap*>(record);
    RequestBinding* binding = binding_of(soap);
    if (binding == nullptr || name == nullptr)
        return 0;
    request_rec* r = binding->request;

    const bool for_parser = vtl::equalsNoCase(name, "SOAPAction") || vtl::equalsNoCase(name, "Content-Type") ||
                            vtl::equalsNoCase(name, "Status") || vtl::equalsNoCase(name, "Content-Length") ||
                            (vtl::equalsNoCase(name, "Cookie") && path_is(r, "/corvane/locator"));
    if (for_parser) {
        if (soap->fparsehdr != nullptr)
            soap->fparsehdr(soap, name, value);
        return 1;
    }
    if (vtl::equalsNoCase(name, "Host")) {
        SoapContextBlock* context = context_block_of(soap);
        set_field(soap->endpoint, {ap_run_http_scheme(r), "://", value, r->uri});
        set_field(soap->path, {r->uri});
        set_field(soap->host, {r->hostname});
        apr_port_t port = ap_get_server_port(r);
        soap->port = port != 0 ? port : r->server->port;
        set_field(context->server_ip, {r->connection->local_ip});
        set_field(context->client_ip, {r->connection->client_ip});
    }
    return 1;
}
