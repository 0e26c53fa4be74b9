// gSOAP's transport callbacks on httpd's request I/O, and the per-request record they work from.
#pragma once

#include <httpd.h>

#include "apache2gsoap/service.h"

struct RelayConnection;
struct RequestBounds;

// The per-request record the context's user field points to.
struct RequestBinding {
    request_rec* request;
    int headers_fed;    // true from the first frecv on
    int headers_given;  // the headers have gone to gSOAP's header parser
    int body_started;   // a receive has handed gSOAP body bytes
    int (*previous_fparse)(struct soap*);
    int (*previous_fpreparefinalrecv)(struct soap*);     // the library's, called after the module's
    RequestBounds* bounds;                               // the exchange's bounds; null: unbounded
    const char* library;                                 // the library whose slots serve, for the counters; null: none
    apache_register_soap_plugins_fn register_plugins;    // that library's plugin entry point; null: none
    apache_configure_soap_context_fn configure_context;  // its settings of main(); null: none
    RelayConnection* relay;  // gSOAP's socket callbacks, for a listed relay target; null: connections unguarded
};

// The binding and the module's callbacks put into the context, after the library's soap_init.
void install_soap_callbacks(request_rec* r, RequestBinding* binding, SoapContextBlock* context);

extern "C" {
int fposthdr(struct soap* soap, const char* name, const char* value);
int fsend(struct soap* soap, const char* data, size_t length);
int fparse(struct soap* soap);
size_t frecv(struct soap* soap, char* buffer, size_t size);
int fpreparefinalrecv(struct soap* soap);
int feed_request_header(void* context, const char* name, const char* value);
}
