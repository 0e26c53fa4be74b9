// WSDL retrieval: the delegate address read through vcFile and relayed as the response.
#include "wsdl/WsdlRelay.h"

#include "wsdl/WsdlDelegation.h"

void RetrieveWSDLDefinition(const vtl::WideString& address, request_rec* r, const char* serviceName)
{
    relay_wsdl_document<vcFile>(address, r, serviceName);
}
