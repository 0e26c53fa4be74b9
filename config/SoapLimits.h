// The bounds of one SOAP exchange, set with the SOAP* limit directives in server or section scope.
#pragma once

#include <apr_time.h>
#include <httpd.h>
#include <http_config.h>

// A field left at kUnset takes the value of the enclosing scope; at the innermost scope an unset
// field takes its default (the time bound and the attribute names) or leaves the library's own
// gSOAP value (the three gSOAP limits).
struct SoapLimits {
    static constexpr long kUnset = -1;
    apr_interval_time_t request_timeout = kUnset;  // one exchange: reading, parsing and serving
    long max_level = kUnset;                       // gSOAP's maxlevel: XML nesting depth
    long max_occurs = kUnset;                      // gSOAP's maxoccurs: items of an array or container
    long max_length = kUnset;                      // gSOAP's maxlength: characters of a string, 0 unbounded
    long max_attribute_names = kUnset;             // distinct attribute names in one message, 0 unbounded
    long max_ids = kUnset;                         // ids and references gSOAP keeps for one message, 0 unbounded
    // An HTTP/2 stream's body (mod_reqtimeout paces only HTTP/1.1 connections): this long for the
    // first bytes, then one second more per body_rate_bytes bytes; 0 s: no bound.
    apr_interval_time_t body_rate_time = kUnset;
    long body_rate_bytes = kUnset;
    // Server scope only: request bytes that the POSTs being served in one child may hold at once;
    // 0 unbounded.
    long max_bytes_in_flight = kUnset;
    // The host:port targets a served context may connect to (gSOAP's relays, WS-Addressing ReplyTo and
    // FaultTo), blank-separated, lower case; "" none (the default), null: unset.
    const char* relay_targets = nullptr;
};

// 60 s: far beyond any normal exchange, well below what a client that holds a worker would like.
constexpr apr_interval_time_t kDefaultRequestTimeout = apr_time_from_sec(60);
// gSOAP keeps every attribute name of a message in one list and searches it for each attribute it
// reads and walks it for each element: the cost grows with the distinct names. Real messages carry a
// few dozen (a signed WS-Security header with a SAML assertion some 45). At 100 the worst message costs
// some 6 times an echo's instructions per byte, at 1000 some 20 times (bench/attribute_cost).
constexpr long kDefaultMaxAttributeNames = 100;
// gSOAP keeps every id and reference (id="..", href="#..") of a message in its id table until the
// message is served, searching a chain of it for each and sweeping it whole several times a request: a
// table small enough for the sweeps to be cheap makes the searches grow with the square of the ids.
// Multi-reference SOAP-encoded arrays of 10,000 items carry 10,000 ids; twice that leaves room for
// their items' own shared parts.
constexpr long kDefaultMaxIds = 20000;

// mod_reqtimeout's shipped body pace (RequestReadTimeout body=10,minrate=500), for HTTP/2 streams.
constexpr apr_interval_time_t kDefaultBodyRateTime = apr_time_from_sec(10);
constexpr long kDefaultBodyRateBytes = 500;

void merge_soap_limits(SoapLimits& result, const SoapLimits& base, const SoapLimits& add);

inline apr_interval_time_t effective_request_timeout(const SoapLimits& limits)
{
    return limits.request_timeout != SoapLimits::kUnset ? limits.request_timeout : kDefaultRequestTimeout;
}

inline long effective_max_attribute_names(const SoapLimits& limits)
{
    return limits.max_attribute_names != SoapLimits::kUnset ? limits.max_attribute_names : kDefaultMaxAttributeNames;
}

inline long effective_max_ids(const SoapLimits& limits)
{
    return limits.max_ids != SoapLimits::kUnset ? limits.max_ids : kDefaultMaxIds;
}

inline apr_interval_time_t effective_body_rate_time(const SoapLimits& limits)
{
    return limits.body_rate_time != SoapLimits::kUnset ? limits.body_rate_time : kDefaultBodyRateTime;
}

inline long effective_body_rate_bytes(const SoapLimits& limits)
{
    return limits.body_rate_bytes != SoapLimits::kUnset ? limits.body_rate_bytes : kDefaultBodyRateBytes;
}

// 0 (the default): no bound.
inline long effective_max_bytes_in_flight(const SoapLimits& limits)
{
    return limits.max_bytes_in_flight != SoapLimits::kUnset ? limits.max_bytes_in_flight : 0;
}

// None unless a section names them.
inline const char* effective_relay_targets(const SoapLimits& limits)
{
    return limits.relay_targets != nullptr ? limits.relay_targets : "";
}

// Whether host:port is one of the targets (host compared without case).
bool relay_target_allowed(const char* targets, const char* host, int port);

extern "C" {
const char* set_soap_relay_targets(cmd_parms* cmd, void* config, const char* argument);
const char* set_soap_request_timeout(cmd_parms* cmd, void* config, const char* argument);
const char* set_soap_max_level(cmd_parms* cmd, void* config, const char* argument);
const char* set_soap_max_occurs(cmd_parms* cmd, void* config, const char* argument);
const char* set_soap_max_length(cmd_parms* cmd, void* config, const char* argument);
const char* set_soap_max_attribute_names(cmd_parms* cmd, void* config, const char* argument);
const char* set_soap_max_ids(cmd_parms* cmd, void* config, const char* argument);
const char* set_soap_body_min_rate(cmd_parms* cmd, void* config, const char* time, const char* bytes);
const char* set_soap_max_bytes_in_flight(cmd_parms* cmd, void* config, const char* argument);
}
