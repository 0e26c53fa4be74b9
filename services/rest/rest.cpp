// The Rest service library: the kit's slots; the handlers are set by apache_configure_soap_context.
#include "soapH.h"
#include "Rest.nsmap"

#include "ServiceSupport.h"

extern "C" void apache_init_soap_interface(ServiceInterface* slots)
{
    service_support_fill(slots);
}
