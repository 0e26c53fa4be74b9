// One POST run through the bound service library, with gSOAP's transport on httpd's request I/O.
#pragma once

#include <httpd.h>

#include "apache2gsoap/service.h"

struct LibraryList;
struct RequestBinding;
struct SoapLimits;

extern struct Namespace service_namespaces[];

// True when a service library has filled the interface's soap_init: only then is a POST run through it.
inline bool serves_soap(const ServiceInterface* service_interface)
{
    return service_interface != nullptr && service_interface->soap_init != nullptr;
}

// A POST under a section with these libraries and limits: the context block leased for it, the
// binding and the exchange's bounds made, and the exchange run. A section without a service library
// gets neither block nor bounds: such a POST is declined once its body is set up.
int serve_soap_post(request_rec* r, const LibraryList& libraries, const SoapLimits& limits);

// A request of another method than POST (SOAPMethods) under a section with these libraries: run as a
// POST is, with the request line and headers fed to gSOAP's own parser, so that the library's gSOAP calls
// its fget, fput, fpatch, fdel, fopt or fhead as its standalone server does. Declined without a library.
int serve_soap_method(request_rec* r, const LibraryList& libraries, const SoapLimits& limits);
// True when r was handed to a library's handler of a method beside POST.
bool served_by_method_handler(const request_rec* r);

// context may be null when serves_soap is false for the interface: such a POST is declined before the block
// would be used.
int execute_soap_request(request_rec* r, SoapContextBlock* context, RequestBinding* binding,
                         const ServiceInterface* service_interface);
