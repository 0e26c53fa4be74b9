// What the transport callbacks on both sides use: the request's binding, told from a context the
// module did not lease, and whether a bound has ended the exchange.
#pragma once

#include "soap/TransportCallbacks.h"

namespace callback_support {

// A context the module did not lease on this thread: a copy a library made of its context
// (soap_copy, for a nested call or a thread of its own) carries the module's callbacks but no frame.
// It is answered as a closed connection and said once per leased request, or at most once a second
// from threads that serve none, so that a library calling through its copies in a loop does not flood
// the log.
void warn_foreign_context(const char* callback);

// The binding of a block known to be leased on this thread.
RequestBinding* binding_of_leased(struct soap* soap);

// The binding of a leased block; null (and said once) for a context the module did not lease.
RequestBinding* binding_of(struct soap* soap, const char* callback);

// True once a bound has ended the exchange: from then on gSOAP's answer is dropped, and the module
// answers in its place after soap_serve.
bool answer_dropped(RequestBinding* binding);

}  // namespace callback_support
