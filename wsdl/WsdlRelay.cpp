// WSDL retrieval: the delegate address read through vcFile and relayed as the response.
#include "wsdl/WsdlRelay.h"

#include <string>

#include "wsdl/PublicAddress.h"
#include "wsdl/WsdlDelegation.h"

void RetrieveWSDLDefinition(const vtl::WideString& address, request_rec* r, const char* serviceName)
{
    WsdlFetchTarget fetch = wsdl_fetch_target(r);
    std::string forwarded = "Forwarded: " + request_forwarded_value(r);
    std::string pin = fetch.tls ? connection_certificate_pin(r) : std::string();
    vcWebTarget target;
    target.connectAddress = fetch.connectAddress.c_str();
    target.connectPort = fetch.connectPort;
    target.header = forwarded.size() > 11 ? forwarded.c_str() : nullptr;
    target.pinnedPublicKey = pin.empty() ? nullptr : pin.c_str();
    relay_wsdl_document<vcFile>(address, r, serviceName, &target);
}
