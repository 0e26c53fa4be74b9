// The Plugged service library: the slot functions of services/support, with the exchange's byte
// counts noted before soap_done frees the plugins (operations.cpp registers them).
#include "soapH.h"
#include "Plugged.nsmap"

#include "ServiceSupport.h"
#include "plugged_service.h"

namespace {

void plugged_soap_done(SoapContextBlock* context)
{
    plugged_note_exchange(&context->soap);
    service_soap_done(context);
}

}  // namespace

extern "C" void apache_init_soap_interface(ServiceInterface* slots)
{
    service_support_fill(slots);
    slots->soap_done = plugged_soap_done;
}
