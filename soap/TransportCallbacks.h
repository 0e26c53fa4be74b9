// gSOAP's send-side transport callbacks on httpd's request I/O, the installing of all of them, and the
// per-request record they work from.
#pragma once

#include <httpd.h>

#include "apache2gsoap/service.h"
#include "status/OperationScan.h"

struct RelayConnection;
struct RequestBounds;

// The per-request record the context's user field points to.
struct RequestBinding {
    request_rec* request;
    int headers_fed;    // true from the first frecv on
    int headers_given;  // the headers have gone to gSOAP's header parser
    int body_started;   // a receive has handed gSOAP body bytes
    int (*previous_fparse)(struct soap*);
    int (*previous_fpreparefinalrecv)(struct soap*);   // the library's, called after the module's
    RequestBounds* bounds;                             // the exchange's bounds; null: unbounded
    const char* library;                               // the library whose slots serve, for the counters; null: none
    apache_register_soap_plugins_fn register_plugins;  // that library's plugin entry point; null: none
    RelayConnection* relay;  // gSOAP's socket callbacks, for a listed relay target; null: connections unguarded
    apache_configure_soap_context_fn configure_context;  // the library's settings of main(); null: none
    // A method beside POST (GET, PUT, ...): gSOAP's own parser reads its request line and headers
    // (request_head) before the body, and gSOAP calls the context's handler for it.
    bool method_handler;
    const char* request_head;
    size_t request_head_length;
    size_t request_head_sent;
    bool rechunk_ended;            // the last chunk of a chunked body has gone to gSOAP
    int announced_status;          // the status of gSOAP's status line for such a method; 0 before
    OperationScan operation_scan;  // the SOAP operation, read from the body as it passes
    char* answer_start;            // the first bytes of an error answer (for its fault code); null before
    size_t answer_start_length;
};

// The binding and the module's callbacks put into the context, after the library's soap_init.
void install_soap_callbacks(request_rec* r, RequestBinding* binding, SoapContextBlock* context);

extern "C" {
int fposthdr(struct soap* soap, const char* name, const char* value);
int fsend(struct soap* soap, const char* data, size_t length);
int fpreparefinalrecv(struct soap* soap);
}
