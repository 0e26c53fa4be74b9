// The helpers both sides of the transport callbacks use.
#include "soap/CallbackSupport.h"

#include "context/ContextBlock.h"
#include "context/ContextFields.h"
#include "platform/vtlCore.h"
#include "soap/RequestBounds.h"

namespace callback_support {

void warn_foreign_context(const char* callback)
{
    // Serials start at 1, so the initial 0 matches no lease. Only the last serial is kept: after a
    // warning in a nested lease, the outer one can warn again.
    thread_local unsigned long warned_for = 0;
    static apr_time_t last_outside = 0;
    const unsigned long lease = ContextBlockLease::current();
    if (lease != 0) {
        if (warned_for == lease)
            return;
        warned_for = lease;
    } else {
        const apr_time_t now = apr_time_now();
        apr_time_t last = __atomic_load_n(&last_outside, __ATOMIC_RELAXED);
        // Of several threads that read the same old time, only the one whose exchange succeeds
        // logs.
        if (now - last < apr_time_from_sec(1) ||
            !__atomic_compare_exchange_n(&last_outside, &last, now, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            return;
    }
    vtl::Exception::warn(W16("gsoap: %s called with a struct soap the module did not hand out (a copy of the "
                             "service's context?): answered as a closed connection"),
                         callback);
}

// Null also when the binding has no request.
RequestBinding* binding_of_leased(struct soap* soap)
{
    RequestBinding* binding = static_cast<RequestBinding*>(context_user(soap));
    return binding != nullptr && binding->request != nullptr ? binding : nullptr;
}

RequestBinding* binding_of(struct soap* soap, const char* callback)
{
    if (soap == nullptr)
        return nullptr;
    // Must come before the user field is read: that field is located through the frame in front of
    // a leased block, which a copy lacks.
    if (!ContextBlockLease::is_leased(soap)) {
        warn_foreign_context(callback);
        return nullptr;
    }
    return binding_of_leased(soap);
}

// Without bounds nothing is ever dropped. The binding itself must not be null.
bool answer_dropped(RequestBinding* binding)
{
    return binding->bounds != nullptr && binding->bounds->failure != BoundFailure::None;
}

}  // namespace callback_support
