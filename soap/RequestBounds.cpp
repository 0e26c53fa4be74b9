// The bounds of one SOAP exchange: deadline, socket waits, the attribute-name scan and the fault.
#include "soap/RequestBounds.h"

#include <cstdint>
#include <cstring>

#include <strings.h>

#include <apr_strings.h>
#include <http_core.h>
#include <http_protocol.h>

#include "apache2gsoap/service.h"
#include "platform/vtlCore.h"
#include "context/ContextFields.h"
#include "soap/RequestBudget.h"
#include "status/Exchange.h"
#include "text/BaseString.h"

namespace {

vtl::WideString wide(const char* text)
{
    return vtl::WideString(text != nullptr ? text : "");
}

// poll() counts whole milliseconds: a wait cut to the deadline may end up to one early.
constexpr apr_interval_time_t kSocketClockSlack = 5000;

// Fractions are dropped: 1999 microseconds give 1.
int milliseconds(apr_interval_time_t t)
{
    return static_cast<int>(apr_time_as_msec(t));
}

// Both templates take the fault code first and the reason second, so one format call serves either
// version. The texts go in unescaped, so a reason must hold no XML markup characters.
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

// gSOAP knows the version once it has read the envelope's start tag; a bound may end the exchange
// before that, and then the request's media type tells (SOAP 1.2's is application/soap+xml).
bool answers_in_soap12(const request_rec* r, int version)
{
    const char* type = apr_table_get(r->headers_in, "Content-Type");
    // The 20 characters compared are the media type alone, so parameters after it, such as a
    // charset, do not matter.
    return version == 2 || (type != nullptr && strncasecmp(type, "application/soap+xml", 20) == 0);
}

// The module's own answer to a bounded exchange: a SOAP fault of the given code and reason, whole.
void send_bound_fault(request_rec* r, int status, bool soap12, const char* code, const char* reason)
{
    const char* fault = apr_psprintf(r->pool, soap12 ? kFault12 : kFault11, code, reason);
    // Status, type and length have to be set before the first write, as the response headers go
    // out ahead of the body.
    r->status = status;
    r->content_type = soap12 ? "application/soap+xml; charset=utf-8" : "text/xml; charset=utf-8";
    const size_t length = strlen(fault);
    ap_set_content_length(r, static_cast<apr_off_t>(length));
    ap_rwrite(fault, static_cast<int>(length), r);
}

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
    bounds->scan.limit = effective_max_attribute_names(limits);
    bounds->ids.limit = effective_max_ids(limits);
    bounds->budget = effective_max_bytes_in_flight(limits);
    bounds->body_started = apr_time_now();
    // mod_reqtimeout paces HTTP/1.1 connections; an HTTP/2 stream (a secondary connection) it leaves alone.
    if (r->connection->master != nullptr)
        bounds->body_rate_time = effective_body_rate_time(limits);
    bounds->body_rate_bytes = effective_body_rate_bytes(limits);
    return bounds;
}

namespace {

// Ties the held bytes to the request pool, so they are given back even when end_request_bounds is
// not reached.
apr_status_t give_back_on_cleanup(void* data)
{
    give_back_request_bytes(&static_cast<RequestBounds*>(data)->held);
    return APR_SUCCESS;
}

}  // namespace

bool admit_request_body(RequestBounds* bounds)
{
    if (bounds->budget == 0)
        return true;
    // Nothing is taken for what the Content-Length announces: a client may declare a large body and send
    // it slowly, or never. Only room for the first bytes is asked for, and each receive takes what came.
    request_rec* r = bounds->request;
    if (!take_request_bytes(bounds->budget, 0, &bounds->held)) {
        bounds->failure = BoundFailure::OverBudget;
        return false;
    }
    apr_pool_cleanup_register(r->pool, bounds, give_back_on_cleanup, apr_pool_cleanup_null);
    return true;
}

bool body_pace_kept(RequestBounds* bounds)
{
    if (bounds->body_rate_time <= 0 || bounds->body_rate_bytes <= 0)
        return true;
    const apr_time_t due =
        bounds->body_started + bounds->body_rate_time + apr_time_from_sec(bounds->body_read) / bounds->body_rate_bytes;
    if (apr_time_now() <= due)
        return true;
    request_rec* r = bounds->request;
    vtl::Exception::warn(W16("SOAPBodyMinRate of %i bytes/s after %i ms passed: %ls %ls from %ls ended after "
                             "%i body bytes (service library %ls)"),
                         static_cast<int>(bounds->body_rate_bytes), milliseconds(bounds->body_rate_time),
                         wide(r->method).c_str(), wide(r->uri).c_str(), wide(r->connection->client_ip).c_str(),
                         static_cast<int>(bounds->body_read), wide(bounds->library).c_str());
    return false;
}

bool count_body_bytes(RequestBounds* bounds, apr_size_t length)
{
    bounds->body_read += static_cast<apr_off_t>(length);
    if (bounds->budget != 0 && !take_request_bytes(bounds->budget, static_cast<apr_int64_t>(length), &bounds->held)) {
        bounds->failure = BoundFailure::OverBudget;
        return false;
    }
    return true;
}

// Accepts null, for a request that has no bounds.
void end_request_bounds(RequestBounds* bounds)
{
    if (bounds != nullptr)
        give_back_request_bytes(&bounds->held);
}

// An unset limit leaves the value the context already holds. The accessors find each field through
// the frame before the block, so soap must be the one inside such a block, not a copy.
void apply_gsoap_limits(struct soap* soap, const SoapLimits& limits)
{
    if (limits.max_level != SoapLimits::kUnset)
        context_maxlevel(soap) = static_cast<unsigned int>(limits.max_level);
    if (limits.max_occurs != SoapLimits::kUnset)
        context_maxoccurs(soap) = static_cast<size_t>(limits.max_occurs);
    if (limits.max_length != SoapLimits::kUnset)
        context_maxlength(soap) = limits.max_length;
}

// Once timed out, the answer stays true without another look at the clock.
bool request_deadline_passed(RequestBounds* bounds)
{
    if (bounds->failure == BoundFailure::TimedOut)
        return true;
    if (apr_time_now() < bounds->deadline)
        return false;
    // The first failure is kept, since it decides which fault finish_bounded_request sends; the
    // caller is still told that the deadline has passed.
    if (bounds->failure == BoundFailure::None)
        bounds->failure = BoundFailure::TimedOut;
    return true;
}

// Cuts the socket's timeout to the time left until the deadline, for as long as this object lives.
// Where nothing is changed, socket_ stays null and the other methods do nothing.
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
    // APR takes a timeout of 0 as non-blocking and a negative one as waiting for ever, so a
    // deadline already passed becomes the shortest real wait.
    if (left < 1)
        left = 1;
    // A timeout that ends before the deadline is left alone. With 12 s left, 5 s stays, while 60 s
    // or a negative, endless one is cut to 12 s.
    if (saved_ >= 0 && saved_ <= left)
        return;
    if (apr_socket_timeout_set(socket, left) == APR_SUCCESS) {
        socket_ = socket;
        deadline_ = bounds->deadline;
    }
}

// Tells a wait that ended at the deadline from one that ended by the socket's own timeout: false
// when the timeout was not cut. With the slack, waking 3 ms early still counts as reached.
bool SocketWaitBound::reached_deadline() const
{
    return socket_ != nullptr && apr_time_now() + kSocketClockSlack >= deadline_;
}

// Puts the old timeout back, as the socket outlives the request on a kept-alive connection.
SocketWaitBound::~SocketWaitBound()
{
    if (socket_ != nullptr)
        apr_socket_timeout_set(socket_, saved_);
}

// Caps a single receive and never enlarges it; without bounds the size passes through.
size_t bounded_receive_size(const RequestBounds* bounds, size_t size)
{
    if (bounds == nullptr || size <= kBoundedReceiveBytes)
        return size;
    return kBoundedReceiveBytes;
}

// Walks gSOAP's list of attribute names and gives up at the first one past the limit, so a long
// list costs no more than limit + 1 steps. With a limit of 3, three names pass and the fourth
// fails. A limit of 0 means no bound.
bool attribute_names_within(RequestBounds* bounds, const struct soap_attribute* names)
{
    if (bounds == nullptr || bounds->scan.limit == 0)
        return true;
    long count = 0;
    for (const struct soap_attribute* name = names; name != nullptr; name = name->next)
        if (++count > bounds->scan.limit) {
            if (bounds->failure == BoundFailure::None)
                bounds->failure = BoundFailure::TooManyAttributeNames;
            return false;
        }
    return true;
}

bool ids_within(RequestBounds* bounds, const struct soap* soap)
{
    if (bounds == nullptr || bounds->ids.limit == 0)
        return true;
    const ContextLayout& layout = *frame_of(soap)->layout;
    const struct soap_ilist* const* table =
        reinterpret_cast<const struct soap_ilist* const*>(reinterpret_cast<const char*>(soap) + layout.id_table);
    // Most messages carry no id: one pass that the compiler makes a few vector ORs tells.
    uintptr_t any = 0;
    for (size_t bucket = 0; bucket < layout.id_hash; ++bucket)
        any |= reinterpret_cast<uintptr_t>(table[bucket]);
    if (any == 0)
        return true;
    long count = 0;
    for (size_t bucket = 0; bucket < layout.id_hash; ++bucket) {
        for (const struct soap_ilist* id = table[bucket]; id != nullptr; id = id->next) {
            if (++count > bounds->ids.limit) {
                if (bounds->failure == BoundFailure::None)
                    bounds->failure = BoundFailure::TooManyIds;
                return false;
            }
        }
    }
    return true;
}

namespace {

// 503 with Retry-After and a SOAP fault: the child holds enough request bodies now; logged at most once
// a second (a flood would otherwise write a line per refused POST).
void refuse_over_budget(RequestBounds* bounds)
{
    request_rec* r = bounds->request;
    note_over_budget(r);
    long missed = 0;
    if (refusal_log_due(apr_time_now(), &missed))
        vtl::Exception::warn(W16("SOAPMaxRequestBytesInFlight of %i bytes reached (%i held): %ls %ls from %ls "
                                 "answered 503 (service library %ls); %i more since the last such line"),
                             static_cast<int>(bounds->budget), static_cast<int>(request_bytes_in_flight()),
                             wide(r->method).c_str(), wide(r->uri).c_str(), wide(r->connection->client_ip).c_str(),
                             wide(bounds->library).c_str(), static_cast<int>(missed));
    if (r->sent_bodyct != 0 || r->bytes_sent != 0)
        return;
    // Refused before gSOAP read the envelope: the media type alone tells the version.
    const bool soap12 = answers_in_soap12(r, 0);
    apr_table_setn(r->err_headers_out, "Retry-After", "1");
    send_bound_fault(r, HTTP_SERVICE_UNAVAILABLE, soap12, soap12 ? "Receiver" : "Server",
                     "The server is busy with other requests; try again later");
}

}  // namespace

void finish_bounded_request(RequestBounds* bounds, int version)
{
    if (bounds == nullptr || bounds->failure == BoundFailure::None || bounds->failure == BoundFailure::AnsweredByHttpd)
        return;
    request_rec* r = bounds->request;
    const bool timed_out = bounds->failure == BoundFailure::TimedOut;
    // The rest of the body is not read: the connection ends with this answer.
    r->connection->keepalive = AP_CONN_CLOSE;
    if (bounds->failure == BoundFailure::OverBudget) {
        refuse_over_budget(bounds);
        return;
    }
    const bool ids = bounds->failure == BoundFailure::TooManyIds;
    if (timed_out)
        vtl::Exception::warn(W16("SOAPRequestTimeout of %i ms passed: %ls %ls from %ls ended with a SOAP fault "
                                 "(service library %ls)"),
                             milliseconds(bounds->timeout), wide(r->method).c_str(), wide(r->uri).c_str(),
                             wide(r->connection->client_ip).c_str(), wide(bounds->library).c_str());
    else
        vtl::Exception::warn(W16("%ls of %i passed: %ls %ls from %ls ended with a SOAP fault (service library %ls)"),
                             wide(ids ? "SOAPMaxIds" : "SOAPMaxAttributeNames").c_str(),
                             static_cast<int>(ids ? bounds->ids.limit : bounds->scan.limit), wide(r->method).c_str(),
                             wide(r->uri).c_str(), wide(r->connection->client_ip).c_str(),
                             wide(bounds->library).c_str());

    if (r->sent_bodyct != 0 || r->bytes_sent != 0)
        return;  // part of gSOAP's answer went out: closing the connection is all that is left
    const char* reason =
        timed_out ? apr_psprintf(r->pool, "The request was not served within %d ms", milliseconds(bounds->timeout))
        : ids     ? apr_psprintf(r->pool, "The message carries more than %ld ids and references", bounds->ids.limit)
              : apr_psprintf(r->pool, "The message carries more than %ld distinct attribute names", bounds->scan.limit);
    const bool soap12 = answers_in_soap12(r, version);
    const char* code = timed_out ? (soap12 ? "Receiver" : "Server") : (soap12 ? "Sender" : "Client");
    send_bound_fault(r, HTTP_INTERNAL_SERVER_ERROR, soap12, code, reason);
}
