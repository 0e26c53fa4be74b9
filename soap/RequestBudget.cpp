// The child's request bytes in flight: one counter for all of its threads.
#include "soap/RequestBudget.h"

#include <apr_time.h>

#include <atomic>

namespace {

std::atomic<apr_int64_t> g_in_flight{0};
std::atomic<apr_time_t> g_last_refusal_log{0};
std::atomic<long> g_unlogged_refusals{0};

}  // namespace

bool take_request_bytes(long budget, apr_int64_t bytes, apr_int64_t* held)
{
    apr_int64_t now = g_in_flight.load();
    for (;;) {
        const apr_int64_t others = now - *held;
        // A body of unknown length (0 so far) still needs room for its first bytes.
        const apr_int64_t wanted = bytes > 0 ? bytes : 1;
        if (budget > 0 && others > 0 && now + wanted > budget)
            return false;
        if (g_in_flight.compare_exchange_weak(now, now + bytes))
            break;
    }
    *held += bytes;
    return true;
}

void give_back_request_bytes(apr_int64_t* held)
{
    if (*held != 0)
        g_in_flight.fetch_sub(*held);
    *held = 0;
}

apr_int64_t request_bytes_in_flight()
{
    return g_in_flight.load();
}

bool refusal_log_due(apr_time_t now, long* missed)
{
    apr_time_t last = g_last_refusal_log.load();
    if (now - last >= apr_time_from_sec(1) && g_last_refusal_log.compare_exchange_strong(last, now)) {
        *missed = g_unlogged_refusals.exchange(0);
        return true;
    }
    g_unlogged_refusals.fetch_add(1);
    return false;
}
