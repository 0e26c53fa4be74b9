// The Sampler service library: the slot functions of services/support and the library's namespaces.
#include "soapH.h"
#include "Sampler.nsmap"

#include "ServiceSupport.h"

extern "C" void apache_init_soap_interface(ServiceInterface* slots)
{
    service_support_fill(slots);
}
