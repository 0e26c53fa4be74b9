// The request bytes that the SOAP POSTs being served in this child hold at once, against
// SOAPMaxRequestBytesInFlight: the body bytes that have arrived and are not yet given back (gSOAP holds
// what it has read until the exchange ends), never what a Content-Length announces. A POST whose bytes
// would pass the bound while others hold bytes is answered 503, so that many clients cannot make a child
// hold many bodies (gSOAP needs some six times a body's size while it parses and answers), and clients
// that announce large bodies and send them slowly hold only what they sent.
#pragma once

#include <apr_time.h>

// Takes bytes more of the child's budget for a request that holds *held already; false (nothing
// taken) when the child's total would pass budget while other requests hold some of it. A request
// alone is always taken: an idle child serves any body that LimitRequestBody lets through.
// budget 0: no bound.
bool take_request_bytes(long budget, apr_int64_t bytes, apr_int64_t* held);
// Gives back what a request holds (*held becomes 0).
void give_back_request_bytes(apr_int64_t* held);
// What the child's requests hold now.
apr_int64_t request_bytes_in_flight();
// True at most once a second per child: whether a refusal is logged; *missed is how many refusals
// went unlogged before it.
bool refusal_log_due(apr_time_t now, long* missed);
