// Slot functions for gSOAP service libraries built with gsoap_service_library(). They run the library's
// own gSOAP runtime on the context block the module passes:
//   soap_init    soap_init() on the block's struct soap, the library's namespace table
//   soap_serve   exactly one request (no keep-alive loop: the web server owns the connection)
//   soap_cleanup soap_destroy(), after a fault response has gone out (see below)
//   soap_end     soap_destroy() and soap_end()
//   soap_done    soap_done()
// A fault response is held back until the module has seen the context's error and set the HTTP status
// (500), and is then written in one piece from soap_cleanup (or soap_end or soap_done when a library
// leaves soap_cleanup out). Successful responses go out as gSOAP produces them.
#pragma once

#include <cstddef>

#include "apache2gsoap/service.h"
#include "ValidUtf8.h"

// The generated dispatcher of the library's definition (soapServer.cpp) and its namespace table
// (the definition's .nsmap, included by exactly one of the author's sources).
extern "C" int soap_serve_request(struct soap* soap);
extern struct Namespace namespaces[];

// Fills every slot with the functions above.
void service_support_fill(ServiceInterface* slots);

void service_soap_init(SoapContextBlock* context);
void service_soap_serve(SoapContextBlock* context);
void service_soap_cleanup(SoapContextBlock* context, void* unused);
void service_soap_end(SoapContextBlock* context);
void service_soap_done(SoapContextBlock* context);
