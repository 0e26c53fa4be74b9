// What the SOAP execution notes of one exchange for the service counters: that the request is one,
// how long soap_serve ran and the gSOAP error it left. The counters take it up when the request ends.
#pragma once

#include <httpd.h>

#include "apache2gsoap/service.h"

struct ExchangeNote {
    bool served;
    int soap_error;
    apr_uint64_t serve_microseconds;
};

// Marks r as a SOAP exchange, counted as its request ends.
void count_soap_exchange(request_rec* r);
// Runs serve on the context, noting for r how long it ran and the gSOAP error it left.
void timed_soap_serve(request_rec* r, ServiceSlot serve, SoapContextBlock* context);
// The note of r; null when r is no SOAP exchange.
const ExchangeNote* exchange_note(request_rec* r);
