// The HTTP methods a section hands to its service library: SOAPMethods POST GET PUT ... (POST alone
// when the directive is absent). gSOAP's own server calls the context's fget, fput, fpatch, fdel, fopt
// and fhead for the methods beside POST; the module hands those requests to the library so that its
// gSOAP does the same.
#pragma once

#include <httpd.h>
#include <http_config.h>

enum SoapMethod : unsigned {
    kSoapMethodPost = 1u << 0,
    kSoapMethodGet = 1u << 1,
    kSoapMethodPut = 1u << 2,
    kSoapMethodPatch = 1u << 3,
    kSoapMethodDelete = 1u << 4,
    kSoapMethodOptions = 1u << 5,
    kSoapMethodHead = 1u << 6,
};

// No SOAPMethods in the scope: the enclosing scope's, and at the innermost POST alone.
constexpr unsigned kSoapMethodsUnset = 0;
constexpr unsigned kDefaultSoapMethods = kSoapMethodPost;

inline unsigned effective_soap_methods(unsigned methods)
{
    return methods == kSoapMethodsUnset ? kDefaultSoapMethods : methods;
}

// The method of r as SOAPMethods names it (a HEAD request is HEAD, not httpd's GET); 0 for any other.
unsigned soap_method_of(const request_rec* r);

extern "C" const char* set_soap_methods(cmd_parms* cmd, void* config, int argc, char* const argv[]);
