/* The Abacus service library: the C slot functions of services/support. */
#include "soapH.h"
#include "Abacus.nsmap"

#include "ServiceSupportC.h"

void apache_init_soap_interface(ServiceInterface* slots)
{
    service_support_fill(slots);
}
