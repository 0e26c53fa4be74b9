/*
 * Passes the interface slots on to service_support_fill and answers the greet call with the given
 * name, plus the X-Greeter header when present.
 */
#include "soapH.h"
#include "Greeter.nsmap"

#include "ServiceSupport.h"

extern "C" void apache_init_soap_interface(ServiceInterface* slots)
{
    service_support_fill(slots);
}

int ns__greet(struct soap* soap, std::string name, std::string* greeting)
{
    const char* agent = apache2gsoap_request_header(soap, "X-Greeter");
    *greeting = "Hello, " + name + (agent != nullptr ? std::string(" via ") + agent : std::string());
    service_valid_utf8(*greeting);
    return SOAP_OK;
}
