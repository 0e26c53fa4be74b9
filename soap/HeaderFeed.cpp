// The request headers gSOAP needs: httpd has read the request line and headers, so they are fed to
// gSOAP's header parser from httpd's table (or handed to gSOAP's own parser as HTTP for a method beside
// POST), and the address fields are set as httpd saw the request.
#include "soap/HeaderFeed.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include <strings.h>

#include <apr_strings.h>
#include <http_core.h>
#include <http_protocol.h>

#include "context/ContextBlock.h"
#include "context/ContextFields.h"
#include "soap/CallbackSupport.h"
#include "soap/HeaderNames.h"
#include "soap/OutgoingConnections.h"
#include "text/TextFunctions.h"

using callback_support::binding_of;
using soapheaders::Header;
using soapheaders::header_of;

namespace {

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
