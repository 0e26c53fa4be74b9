// What the SOAP execution notes of one exchange for the service counters: that the request is one,
// the library that serves it, how long soap_serve ran and the gSOAP error it left. The counters take
// it up when the request ends.
#pragma once

#include <httpd.h>
#include <http_config.h>

struct ExchangeNote {
    bool served;
    int soap_error;
    apr_uint64_t serve_microseconds;
    const char* library;      // the path of the library whose slots serve; null: none
    bool ended_by_bound;      // the time bound or the attribute-name bound ended the exchange
    bool over_budget;         // answered 503: the child's request bytes in flight were at their bound
    const char* operation;    // the row of the operation (the Body's first element, the REST method); null: none
    bool operation_answered;  // the library answered it: it may take a row of its own
};

// The notes go into owner's slot of each request's configuration (httpd's module record of this
// module); before this is called they are kept in the request pool's user data.
void keep_exchange_notes_in(module* owner);
// Marks r as a SOAP exchange of the library at path library (null: none), counted as its request ends.
void count_soap_exchange(request_rec* r, const char* library);
// Notes for r that soap_serve ran for so long and left that gSOAP error.
void note_soap_serve(request_rec* r, int soap_error, apr_uint64_t serve_microseconds);
// Notes for r that one of the exchange's bounds ended it: it counts as a SOAP fault, whether the
// module's fault went out or (with part of gSOAP's answer out already) only the connection ended.
void note_bound_ended(request_rec* r);
// Notes for r that it was refused with 503 for the child's request bytes in flight.
void note_over_budget(request_rec* r);
// Notes for r the operation of the exchange and whether the library answered it, for its row.
void note_operation(request_rec* r, const char* operation, bool answered);
// The note of r; null when r is no SOAP exchange.
const ExchangeNote* exchange_note(request_rec* r);
