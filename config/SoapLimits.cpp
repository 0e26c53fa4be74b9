// The SOAP* limit directives: parsing their values and merging them scope by scope.
#include "config/SoapLimits.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <strings.h>

#include <apr_lib.h>
#include <apr_strings.h>
#include <httpd.h>

#include "config/ModuleConfig.h"

namespace {

// A whole number from 0 to most (a count or a length); null on success, else the directive's error.
const char* parse_count(cmd_parms* cmd, const char* argument, long most, long* value)
{
    // strtol tells of an overflow only through errno, so errno is cleared first; a value left by
    // an earlier call would otherwise refuse a good number.
    char* end = nullptr;
    errno = 0;
    long parsed = strtol(argument, &end, 10);
    // An empty argument stops at end == argument, and "12x" stops with end on the x. On refusal
    // value stays untouched, so the setting it points to keeps what it held.
    if (errno != 0 || end == argument || *end != '\0' || parsed < 0 || parsed > most)
        return apr_psprintf(cmd->pool, "%s takes a whole number from 0 to %ld, not '%s'", cmd->cmd->name, most,
                            argument);
    *value = parsed;
    return nullptr;
}

// A time as httpd's time-out directives take it: whole seconds, or a number with ms, s, mi[n] or h
// (httpd's own ap_timeout_parameter_parse is not there where the records are tested without httpd).
bool parse_time(const char* text, apr_interval_time_t* value)
{
    char* end = nullptr;
    errno = 0;
    long long number = strtoll(text, &end, 10);
    if (errno != 0 || end == text || number < 0)
        return false;
    // The unit is held in microseconds, as apr_interval_time_t counts: "500ms" gives 500 * 1000 =
    // 500000, and "2min" gives 2 * 60 * 1000000 = 120000000. The suffixes are compared as whole
    // words and in lower case, so "2S" is refused.
    long long unit = 0;
    if (*end == '\0' || strcmp(end, "s") == 0)
        unit = APR_USEC_PER_SEC;
    else if (strcmp(end, "ms") == 0)
        unit = 1000;
    else if (strcmp(end, "mi") == 0 || strcmp(end, "min") == 0)
        unit = 60 * APR_USEC_PER_SEC;
    else if (strcmp(end, "h") == 0)
        unit = 3600 * APR_USEC_PER_SEC;
    else
        return false;
    // Dividing the maximum avoids the signed overflow that multiplying first could cause. For
    // hours the unit is 3600000000, so 2562047788 is the largest number that passes.
    if (number > LLONG_MAX / unit)
        return false;
    *value = static_cast<apr_interval_time_t>(number * unit);
    return true;
}

// Returns a reference, so that a directive writes into the record httpd passed it and not into a
// copy.
SoapLimits& limits_of(void* config)
{
    return static_cast<ModuleConfig*>(config)->limits;
}

void merge_field(long& result, long base, long add)
{
    result = add != SoapLimits::kUnset ? add : base;
}

}  // namespace

// Each field is inherited on its own: a section that sets one limit keeps the enclosing scope's
// values for the rest. The two body rate fields still come from one scope, because their directive
// sets both together.
void merge_soap_limits(SoapLimits& result, const SoapLimits& base, const SoapLimits& add)
{
    result.request_timeout = add.request_timeout != SoapLimits::kUnset ? add.request_timeout : base.request_timeout;
    merge_field(result.max_level, base.max_level, add.max_level);
    merge_field(result.max_occurs, base.max_occurs, add.max_occurs);
    merge_field(result.max_length, base.max_length, add.max_length);
    merge_field(result.max_attribute_names, base.max_attribute_names, add.max_attribute_names);
    merge_field(result.max_ids, base.max_ids, add.max_ids);
    result.body_rate_time = add.body_rate_time != SoapLimits::kUnset ? add.body_rate_time : base.body_rate_time;
    merge_field(result.body_rate_bytes, base.body_rate_bytes, add.body_rate_bytes);
    merge_field(result.max_bytes_in_flight, base.max_bytes_in_flight, add.max_bytes_in_flight);
    // The inner list replaces the outer one; they are not joined. An inner "none" is stored as a
    // non-null list without entries, so it also overrides the targets outside it. Only the pointer
    // is copied, so the text is shared between records.
    result.relay_targets = add.relay_targets != nullptr ? add.relay_targets : base.relay_targets;
}

bool relay_target_allowed(const char* targets, const char* host, int port)
{
    // Denies by default: a null list, where no scope named a target, permits no connection.
    if (targets == nullptr || host == nullptr || *host == '\0')
        return false;
    const size_t host_length = strlen(host);
    // Walks the space-separated items. With "alpha:80 beta:443", host "beta" and port 443, the
    // first item has its colon at offset 5, not 4, and is passed over; the second has it at 4, the
    // name matches and the port reads 443.
    for (const char* at = targets; *at != '\0';) {
        const char* end = strchr(at, ' ');
        const size_t length = end != nullptr ? static_cast<size_t>(end - at) : strlen(at);
        // The search runs backwards within this item only, so a host that itself contains colons
        // stays whole.
        const char* colon = static_cast<const char*>(memrchr(at, ':', length));
        if (colon != nullptr && static_cast<size_t>(colon - at) == host_length &&
            strncasecmp(at, host, host_length) == 0 && atoi(colon + 1) == port)
            return true;
        at += length;
        while (*at == ' ')
            ++at;
    }
    return false;
}

// One host:port per argument, or none: no target.
extern "C" const char* set_soap_relay_targets(cmd_parms* cmd, void* config, const char* argument)
{
    // httpd calls this once for each argument, so the list grows across calls. Null means nothing
    // given yet, an empty text means "none", and anything else is the list so far. "none" and
    // targets refuse each other in either order, while a repeated "none" is accepted.
    SoapLimits& limits = limits_of(config);
    if (strcasecmp(argument, "none") == 0) {
        if (limits.relay_targets != nullptr && *limits.relay_targets != '\0')
            return apr_psprintf(cmd->pool, "%s: none stands alone", cmd->cmd->name);
        limits.relay_targets = "";
        return nullptr;
    }
    if (limits.relay_targets != nullptr && *limits.relay_targets == '\0')
        return apr_psprintf(cmd->pool, "%s: none stands alone", cmd->cmd->name);
    const char* colon = strrchr(argument, ':');
    char* end = nullptr;
    const long port = colon != nullptr ? strtol(colon + 1, &end, 10) : 0;
    // The null test must come first: without a colon, end is still null and must not be read. A
    // colon at the very start means there is no host, and the slash test refuses a URL.
    if (colon == nullptr || colon == argument || end == colon + 1 || *end != '\0' || port < 1 || port > 65535 ||
        strchr(argument, '/') != nullptr)
        return apr_psprintf(cmd->pool, "%s takes host:port targets (or none), not '%s'", cmd->cmd->name, argument);
    char* target = apr_pstrdup(cmd->pool, argument);
    for (char* c = target; *c != '\0'; ++c)
        *c = static_cast<char>(apr_tolower(*c));
    // Joining builds a new string and leaves the old one unchanged, as merged records may share
    // it. The single space is the separator relay_target_allowed splits on.
    limits.relay_targets = limits.relay_targets != nullptr && *limits.relay_targets != '\0'
                               ? apr_pstrcat(cmd->pool, limits.relay_targets, " ", target, nullptr)
                               : target;
    return nullptr;
}

// Seconds as httpd's Timeout takes them ("30"), or with a unit ("500ms", "2s", "1min"); above 0.
extern "C" const char* set_soap_request_timeout(cmd_parms* cmd, void* config, const char* argument)
{
    apr_interval_time_t timeout = 0;
    // parse_time accepts 0, so the test for a time above 0 is made here.
    if (!parse_time(argument, &timeout) || timeout <= 0)
        return apr_psprintf(cmd->pool, "%s takes a time above 0 (seconds, or a number with ms, s, min or h), not '%s'",
                            cmd->cmd->name, argument);
    limits_of(config).request_timeout = timeout;
    return nullptr;
}

extern "C" const char* set_soap_max_level(cmd_parms* cmd, void* config, const char* argument)
{
    // The bound is the smaller of the two maxima, so that it fits a long where long is no wider
    // than unsigned int. With a 64-bit long and a 32-bit int it is 4294967295.
    return parse_count(cmd, argument, UINT_MAX > LONG_MAX ? LONG_MAX : UINT_MAX, &limits_of(config).max_level);
}

extern "C" const char* set_soap_max_occurs(cmd_parms* cmd, void* config, const char* argument)
{
    return parse_count(cmd, argument, LONG_MAX, &limits_of(config).max_occurs);
}

extern "C" const char* set_soap_max_length(cmd_parms* cmd, void* config, const char* argument)
{
    return parse_count(cmd, argument, LONG_MAX, &limits_of(config).max_length);
}

extern "C" const char* set_soap_max_attribute_names(cmd_parms* cmd, void* config, const char* argument)
{
    return parse_count(cmd, argument, LONG_MAX, &limits_of(config).max_attribute_names);
}

extern "C" const char* set_soap_max_ids(cmd_parms* cmd, void* config, const char* argument)
{
    return parse_count(cmd, argument, LONG_MAX, &limits_of(config).max_ids);
}

// The time for a body's first bytes (as SOAPRequestTimeout takes it; 0: no bound) and the bytes per
// second after it, above 0.
extern "C" const char* set_soap_body_min_rate(cmd_parms* cmd, void* config, const char* time, const char* bytes)
{
    apr_interval_time_t first = 0;
    if (!parse_time(time, &first))
        return apr_psprintf(cmd->pool, "%s takes a time (seconds, or a number with ms, s, min or h), not '%s'",
                            cmd->cmd->name, time);
    long rate = 0;
    // The text from parse_count is dropped, because it would offer 0 as a valid value. Both
    // arguments are checked before either field is written, so a bad rate leaves the earlier pair
    // intact.
    if (parse_count(cmd, bytes, LONG_MAX, &rate) != nullptr || rate == 0)
        return apr_psprintf(cmd->pool, "%s takes bytes per second above 0 after the time, not '%s'", cmd->cmd->name,
                            bytes);
    limits_of(config).body_rate_time = first;
    limits_of(config).body_rate_bytes = rate;
    return nullptr;
}

// Bytes, or a number with K, M or G (1024 based); 0: no bound.
extern "C" const char* set_soap_max_bytes_in_flight(cmd_parms* cmd, void* config, const char* argument)
{
    char* end = nullptr;
    errno = 0;
    long long number = strtoll(argument, &end, 10);
    long long unit = 1;
    if (*end == 'K' || *end == 'k')
        unit = 1024;
    else if (*end == 'M' || *end == 'm')
        unit = 1024 * 1024;
    else if (*end == 'G' || *end == 'g')
        unit = 1024 * 1024 * 1024;
    // Steps over the one suffix letter, so that the check for the end of the text refuses anything
    // after it, as in "2MB".
    if (unit != 1)
        ++end;
    // The bound is divided by the unit before the multiplication, so the product fits a long: "2M"
    // gives 2 * 1048576 = 2097152.
    if (errno != 0 || end == argument || *end != '\0' || number < 0 || number > LONG_MAX / unit)
        return apr_psprintf(cmd->pool, "%s takes bytes (a whole number, or one with K, M or G), not '%s'",
                            cmd->cmd->name, argument);
    limits_of(config).max_bytes_in_flight = static_cast<long>(number * unit);
    return nullptr;
}
