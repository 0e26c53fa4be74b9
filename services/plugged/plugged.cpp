// The Plugged service library: the slot functions of services/support, with the exchange's byte
// counts noted before soap_done frees the plugins, and gSOAP's plugins registered where the module's
// transport is in place.
#include "soapH.h"
#include "Plugged.nsmap"

#include "httpda.h"
#include "logging.h"
#include "wsaapi.h"

#include "ServiceSupport.h"
#include "plugged_service.h"

namespace {

void plugged_soap_done(SoapContextBlock* context)
{
    plugged_note_exchange(&context->soap);
    service_soap_done(context);
}

}  // namespace

// gSOAP's plugins, registered on the context that serves the request.
extern "C" int apache_register_soap_plugins(struct soap* soap)
{
    if (soap_register_plugin(soap, logging) != SOAP_OK || soap_register_plugin(soap, http_da) != SOAP_OK ||
        soap_register_plugin(soap, soap_wsa) != SOAP_OK)
        return soap->error;
    return SOAP_OK;
}

extern "C" void apache_init_soap_interface(ServiceInterface* slots)
{
    service_support_fill(slots);
    slots->soap_done = plugged_soap_done;
}
