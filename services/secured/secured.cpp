// The Secured service library: the slot functions of services/support and gSOAP's WS-Security plugin,
// registered where the module's transport is in place (operations.cpp has the context settings).
#include "soapH.h"
#include "Secured.nsmap"

#include "wsseapi.h"

#include "ServiceSupport.h"

extern "C" int apache_register_soap_plugins(struct soap* soap)
{
    if (soap_register_plugin(soap, soap_wsse) != SOAP_OK)
        return soap->error;
    return SOAP_OK;
}

extern "C" void apache_init_soap_interface(ServiceInterface* slots)
{
    service_support_fill(slots);
}
