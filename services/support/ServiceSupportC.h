/* Slot functions for gSOAP service libraries written in C (soapcpp2 -c), built with
 * gsoap_service_library(LANGUAGE C ...). The same slots as ServiceSupport.h gives C++ libraries, with
 * the same names, run the library's own gSOAP runtime (compiled as C) on the context block the module
 * passes:
 *   soap_init    soap_init() on the block's struct soap, the library's namespace table
 *   soap_serve   exactly one request (no keep-alive loop: the web server owns the connection)
 *   soap_cleanup soap_destroy(), after a fault response has gone out (see below)
 *   soap_end     soap_destroy() and soap_end()
 *   soap_done    soap_done()
 * A fault response is held back until the module has seen the context's error and set the HTTP status
 * (500), and is then written in one piece from soap_cleanup (or soap_end or soap_done when a library
 * leaves soap_cleanup out). Successful responses go out as gSOAP produces them. */
#ifndef APACHE2GSOAP_SERVICE_SUPPORT_C_H
#define APACHE2GSOAP_SERVICE_SUPPORT_C_H

#include "apache2gsoap/service.h"

/* The generated dispatcher of the library's definition (soapServer.c) and its namespace table (the
 * definition's .nsmap, included by exactly one of the author's sources). */
int soap_serve_request(struct soap* soap);
extern struct Namespace namespaces[];

/* Fills every slot with the functions below. */
void service_support_fill(ServiceInterface* slots);

void service_soap_init(SoapContextBlock* context);
void service_soap_serve(SoapContextBlock* context);
void service_soap_cleanup(SoapContextBlock* context, void* unused);
void service_soap_end(SoapContextBlock* context);
void service_soap_done(SoapContextBlock* context);

#endif
