// The bounds of one SOAP exchange while the service library's gSOAP runs it: a deadline that every
// receive and send checks (the socket's wait is cut to the time left), a count of the distinct
// attribute names the message carries, and the SOAP fault the module answers with when a bound ends
// the exchange. gSOAP's own output is dropped from then on.
#pragma once

#include <apr_network_io.h>
#include <httpd.h>

#include "config/SoapLimits.h"

struct soap;
struct soap_attribute;

enum class BoundFailure {
    None,
    TimedOut,               // SOAPRequestTimeout passed
    TooManyAttributeNames,  // SOAPMaxAttributeNames passed
    TooManyIds,             // SOAPMaxIds passed
    AnsweredByHttpd,        // an input filter has answered the request itself (413 past LimitRequestBody)
    OverBudget,             // SOAPMaxRequestBytesInFlight: the child holds enough bodies already (503)
};

// The bound on the distinct attribute names of a message. gSOAP keeps every name it has read in one
// list for the whole message and searches it for each attribute it reads, so the names are counted
// where gSOAP keeps them: on each receive call and once the message has been read. A receive hands
// gSOAP at most kBoundedReceiveBytes, so that the names it can add between two counts stay few, and
// the work gSOAP does between two checks of the deadline stays short.
struct AttributeScan {
    long limit;  // 0: no bound
};

// The bound on the ids and references of a message, counted in the same places in gSOAP's id table,
// which holds one entry for each id and each reference to one not yet read until the message is served.
struct IdScan {
    long limit;  // 0: no bound
};

constexpr size_t kBoundedReceiveBytes = 8192;

struct RequestBounds {
    request_rec* request;
    SoapLimits limits;    // of the request's section
    const char* library;  // the service library, for the log
    apr_interval_time_t timeout;
    apr_time_t deadline;
    BoundFailure failure;
    AttributeScan scan;
    IdScan ids;
    bool body_failed;  // a read of the body failed: no further read is tried
    long budget;       // the child's SOAPMaxRequestBytesInFlight, 0: none
    apr_int64_t held;  // what this request holds of it
    // An HTTP/2 stream's body pace: by body_started + body_rate_time + body_read / body_rate_bytes
    // seconds the next bytes must be there. body_rate_time 0: not paced (HTTP/1.1, or no bound).
    apr_time_t body_started;
    apr_interval_time_t body_rate_time;
    long body_rate_bytes;
    apr_off_t body_read;
};

// The bounds of the request, made in its pool when its exchange starts; library names the service
// library.
RequestBounds* start_request_bounds(request_rec* r, const SoapLimits& limits, const char* library);
// gSOAP's maxlevel, maxoccurs and maxlength where the configuration sets them; else the library's.
void apply_gsoap_limits(struct soap* soap, const SoapLimits& limits);

// Admits the request's body to the child's budget: false when other requests already hold all of it
// (the failure then becomes OverBudget). Nothing is taken for a declared length: the body's bytes are
// taken as they arrive (count_body_bytes) and given back by end_request_bounds, or when the request's
// pool goes.
bool admit_request_body(RequestBounds* bounds);
// Counts body bytes read, for the pace and against the budget: false when the bytes that have arrived
// for the child's requests would pass it (the failure then becomes OverBudget).
bool count_body_bytes(RequestBounds* bounds, apr_size_t length);
// False when an HTTP/2 stream's body is behind its pace (SOAPBodyMinRate). The body then ends as
// mod_reqtimeout ends a slow HTTP/1.1 body: one log line (this function writes it), no further read,
// and gSOAP's answer to the cut body.
bool body_pace_kept(RequestBounds* bounds);
// The exchange is over: its bytes go back to the child's budget.
void end_request_bounds(RequestBounds* bounds);

// True once the deadline has passed (the failure then becomes TimedOut).
bool request_deadline_passed(RequestBounds* bounds);

// Cuts the socket's wait to the time left before a blocking read and gives it back afterwards.
class SocketWaitBound {
public:
    explicit SocketWaitBound(RequestBounds* bounds);
    ~SocketWaitBound();
    SocketWaitBound(const SocketWaitBound&) = delete;
    SocketWaitBound& operator=(const SocketWaitBound&) = delete;
    // A time-out of this wait was the exchange's bound: the wait was cut to it and has reached it (the
    // socket's clock may end a wait a little before the deadline). Another time-out, such as
    // mod_reqtimeout's, ends the wait earlier and is the client's failure.
    bool reached_deadline() const;

private:
    apr_socket_t* socket_ = nullptr;
    apr_interval_time_t saved_ = 0;
    apr_time_t deadline_ = 0;
};

// The most a receive call hands gSOAP of a buffer of size bytes.
size_t bounded_receive_size(const RequestBounds* bounds, size_t size);

// Counts the names gSOAP holds (its list of attributes read so far); false once there are more than
// the bound (the failure then becomes TooManyAttributeNames).
bool attribute_names_within(RequestBounds* bounds, const struct soap_attribute* names);

// Counts the entries of gSOAP's id table (where the library's layout places it; a layout that does not
// know it counts none); false once there are more than the bound (the failure then becomes TooManyIds).
bool ids_within(RequestBounds* bounds, const struct soap* soap);

// After soap_serve: when a bound ended the exchange, the log line and, if nothing of gSOAP's answer
// has gone out, the SOAP fault (version: gSOAP's version field, 2 for SOAP 1.2; before gSOAP has read
// the envelope, the request's media type says which).
void finish_bounded_request(RequestBounds* bounds, int version);
