// The bounds of one SOAP exchange: deadline, socket waits, the attribute-name scan and the fault.
#include "soap/RequestBounds.h"

#include <cstring>

#include <strings.h>

#include <apr_strings.h>
#include <http_core.h>
#include <http_protocol.h>

#include "apache2gsoap/service.h"
#include "platform/vtlCore.h"
#include "soap/ContextFields.h"
#include "text/BaseString.h"

namespace {

// The scan follows XML's markup just far enough to see attribute names: text, start tags with their
// names and quoted values, and the constructs that may hold a '<' or '=' of their own (comments,
// CDATA sections, processing instructions, declarations), which it passes over.
enum ScanState {
    kText,
    kMarkup,       // after '<'
    kBang,         // after "<!"
    kBangDash,     // after "<!-"
    kComment,      // run: dashes just seen
    kCdata,        // run: ']' just seen
    kDeclaration,  // "<!DOCTYPE ..." and the like, to '>'
    kInstruction,  // "<?...", run: '?' just seen
    kEndTag,       // "</...", to '>'
    kTagName,
    kInTag,  // between attributes
    kAttributeName,
    kAfterName,    // blanks after a name, before '='
    kBeforeValue,  // after '='
    kQuotedValue,
    kUnquotedValue,
};

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// False when the name is new and one too many.
bool note_attribute_name(RequestBounds* bounds)
{
    AttributeScan& scan = bounds->scan;
    const apr_size_t length = scan.name_length;
    scan.name_length = 0;
    if (scan.limit == 0 || apr_hash_get(scan.names, scan.name, static_cast<apr_ssize_t>(length)) != nullptr)
        return true;
    if (static_cast<long>(apr_hash_count(scan.names)) >= scan.limit)
        return false;
    const char* copy = apr_pstrmemdup(bounds->request->pool, scan.name, length);
    apr_hash_set(scan.names, copy, static_cast<apr_ssize_t>(length), copy);
    return true;
}

vtl::WideString wide(const char* text)
{
    return vtl::WideString(text != nullptr ? text : "");
}

// poll() counts whole milliseconds: a wait cut to the deadline may end up to one early.
constexpr apr_interval_time_t kSocketClockSlack = 5000;

int milliseconds(apr_interval_time_t t)
{
    return static_cast<int>(apr_time_as_msec(t));
}

const char* kFault11 =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
    "<SOAP-ENV:Fault><faultcode>SOAP-ENV:%s</faultcode><faultstring>%s</faultstring></SOAP-ENV:Fault>"
    "</SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
const char* kFault12 =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\"><SOAP-ENV:Body>"
    "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:%s</SOAP-ENV:Value></SOAP-ENV:Code>"
    "<SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">%s</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault>"
    "</SOAP-ENV:Body></SOAP-ENV:Envelope>\n";

}  // namespace

RequestBounds* start_request_bounds(request_rec* r, const SoapLimits& limits, const char* library)
{
    RequestBounds* bounds = static_cast<RequestBounds*>(apr_pcalloc(r->pool, sizeof(RequestBounds)));
    bounds->request = r;
    bounds->limits = limits;
    bounds->library = library;
    bounds->timeout = effective_request_timeout(limits);
    bounds->deadline = apr_time_now() + bounds->timeout;
    bounds->failure = BoundFailure::None;
    bounds->scan.state = kText;
    bounds->scan.limit = effective_max_attribute_names(limits);
    bounds->scan.names = apr_hash_make(r->pool);
    return bounds;
}

void apply_gsoap_limits(struct soap* soap, const SoapLimits& limits)
{
    if (limits.max_level != SoapLimits::kUnset)
        context_maxlevel(soap) = static_cast<unsigned int>(limits.max_level);
    if (limits.max_occurs != SoapLimits::kUnset)
        context_maxoccurs(soap) = static_cast<size_t>(limits.max_occurs);
    if (limits.max_length != SoapLimits::kUnset)
        context_maxlength(soap) = limits.max_length;
}

bool request_deadline_passed(RequestBounds* bounds)
{
    if (bounds->failure == BoundFailure::TimedOut)
        return true;
    if (apr_time_now() < bounds->deadline)
        return false;
    if (bounds->failure == BoundFailure::None)
        bounds->failure = BoundFailure::TimedOut;
    return true;
}

SocketWaitBound::SocketWaitBound(RequestBounds* bounds)
{
    // An HTTP/2 stream's connection shares its socket with every stream of the client's connection:
    // its reads come from mod_http2's buffers, and only the checks between them bound it.
    if (bounds == nullptr || bounds->request->connection->master != nullptr)
        return;
    apr_socket_t* socket = ap_get_conn_socket(bounds->request->connection);
    if (socket == nullptr || apr_socket_timeout_get(socket, &saved_) != APR_SUCCESS)
        return;
    apr_interval_time_t left = bounds->deadline - apr_time_now();
    if (left < 1)
        left = 1;
    if (saved_ >= 0 && saved_ <= left)
        return;
    if (apr_socket_timeout_set(socket, left) == APR_SUCCESS) {
        socket_ = socket;
        deadline_ = bounds->deadline;
    }
}

bool SocketWaitBound::reached_deadline() const
{
    return socket_ != nullptr && apr_time_now() + kSocketClockSlack >= deadline_;
}

SocketWaitBound::~SocketWaitBound()
{
    if (socket_ != nullptr)
        apr_socket_timeout_set(socket_, saved_);
}

bool scan_body_bytes(RequestBounds* bounds, const char* data, apr_size_t length)
{
    AttributeScan& scan = bounds->scan;
    if (scan.limit == 0)
        return true;
    const char* p = data;
    const char* const end = data + length;
    while (p < end) {
        const char c = *p;
        switch (scan.state) {
        case kText: {
            const void* next = memchr(p, '<', static_cast<size_t>(end - p));
            if (next == nullptr)
                return true;
            p = static_cast<const char*>(next);
            scan.state = kMarkup;
            break;
        }
        case kMarkup:
            scan.state = c == '!' ? kBang : c == '?' ? kInstruction : c == '/' ? kEndTag : kTagName;
            scan.run = 0;
            if (scan.state == kTagName && (blank(c) || c == '>'))
                scan.state = c == '>' ? kText : kInTag;
            break;
        case kBang:
            scan.state = c == '-' ? kBangDash : c == '[' ? kCdata : kDeclaration;
            scan.run = 0;
            break;
        case kBangDash:
            scan.state = c == '-' ? kComment : kDeclaration;
            scan.run = 0;
            break;
        case kComment:
            if (c == '>' && scan.run >= 2)
                scan.state = kText;
            scan.run = c == '-' ? scan.run + 1 : 0;
            break;
        case kCdata:
            if (c == '>' && scan.run >= 2)
                scan.state = kText;
            scan.run = c == ']' ? scan.run + 1 : 0;
            break;
        case kInstruction:
            if (c == '>' && scan.run == 1)
                scan.state = kText;
            scan.run = c == '?' ? 1 : 0;
            break;
        case kDeclaration:
        case kEndTag:
            if (c == '>')
                scan.state = kText;
            break;
        case kTagName:
            if (c == '>')
                scan.state = kText;
            else if (blank(c) || c == '/')
                scan.state = kInTag;
            break;
        case kInTag:
            if (c == '>') {
                scan.state = kText;
            } else if (!blank(c) && c != '/') {
                scan.state = kAttributeName;
                scan.name_length = 0;
                continue;  // the name's first character
            }
            break;
        case kAttributeName:
            if (c == '=' || c == '>' || c == '/' || blank(c)) {
                if (!note_attribute_name(bounds)) {
                    bounds->failure = BoundFailure::TooManyAttributeNames;
                    return false;
                }
                scan.state = c == '=' ? kBeforeValue : c == '>' ? kText : c == '/' ? kInTag : kAfterName;
            } else if (scan.name_length < sizeof scan.name - 1) {
                scan.name[scan.name_length++] = c;
            }
            break;
        case kAfterName:
            if (c == '=') {
                scan.state = kBeforeValue;
            } else if (!blank(c)) {
                scan.state = kInTag;
                continue;
            }
            break;
        case kBeforeValue:
            if (c == '"' || c == '\'') {
                scan.quote = c;
                scan.state = kQuotedValue;
            } else if (!blank(c)) {
                scan.state = kUnquotedValue;
                continue;
            }
            break;
        case kQuotedValue: {
            const void* close = memchr(p, scan.quote, static_cast<size_t>(end - p));
            if (close == nullptr)
                return true;
            p = static_cast<const char*>(close);
            scan.state = kInTag;
            break;
        }
        case kUnquotedValue:
            if (c == '>')
                scan.state = kText;
            else if (blank(c))
                scan.state = kInTag;
            break;
        }
        ++p;
    }
    return true;
}

void finish_bounded_request(RequestBounds* bounds, int version)
{
    if (bounds == nullptr || bounds->failure == BoundFailure::None || bounds->failure == BoundFailure::AnsweredByHttpd)
        return;
    request_rec* r = bounds->request;
    const bool timed_out = bounds->failure == BoundFailure::TimedOut;
    // The rest of the body is not read: the connection ends with this answer.
    r->connection->keepalive = AP_CONN_CLOSE;
    if (timed_out)
        vtl::Exception::warn(W16("SOAPRequestTimeout of %i ms passed: POST %ls from %ls ended with a SOAP fault "
                                 "(service library %ls)"),
                             milliseconds(bounds->timeout), wide(r->uri).c_str(),
                             wide(r->connection->client_ip).c_str(), wide(bounds->library).c_str());
    else
        vtl::Exception::warn(W16("SOAPMaxAttributeNames of %i passed: POST %ls from %ls ended with a SOAP fault "
                                 "(service library %ls)"),
                             static_cast<int>(bounds->scan.limit), wide(r->uri).c_str(),
                             wide(r->connection->client_ip).c_str(), wide(bounds->library).c_str());

    if (r->sent_bodyct != 0 || r->bytes_sent != 0)
        return;  // part of gSOAP's answer went out: closing the connection is all that is left
    const char* reason =
        timed_out
            ? apr_psprintf(r->pool, "The request was not served within %d ms", milliseconds(bounds->timeout))
            : apr_psprintf(r->pool, "The message carries more than %ld distinct attribute names", bounds->scan.limit);
    // gSOAP knows the version once it has read the envelope's start tag; a bound may end the exchange
    // before that, and then the request's media type tells (SOAP 1.2's is application/soap+xml).
    const char* type = apr_table_get(r->headers_in, "Content-Type");
    const bool soap12 = version == 2 || (type != nullptr && strncasecmp(type, "application/soap+xml", 20) == 0);
    const char* code = timed_out ? (soap12 ? "Receiver" : "Server") : (soap12 ? "Sender" : "Client");
    const char* fault = apr_psprintf(r->pool, soap12 ? kFault12 : kFault11, code, reason);
    r->status = HTTP_INTERNAL_SERVER_ERROR;
    r->content_type = soap12 ? "application/soap+xml; charset=utf-8" : "text/xml; charset=utf-8";
    const size_t length = strlen(fault);
    ap_set_content_length(r, static_cast<apr_off_t>(length));
    ap_rwrite(fault, static_cast<int>(length), r);
}
