// The RestGet service library: the kit's slots; the GET handler comes with the httpget plugin.
#include "soapH.h"
#include "RestGet.nsmap"

#include "ServiceSupport.h"

extern "C" void apache_init_soap_interface(ServiceInterface* slots)
{
    service_support_fill(slots);
}
