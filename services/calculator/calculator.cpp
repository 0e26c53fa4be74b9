// The Calculator service library.
#include <cstring>

#include "soapH.h"
#include "Calculator.nsmap"

#include "ServiceSupport.h"

// Starts from the full set of support functions and then clears at most one slot, because the
// #elif chain takes the first macro defined.
extern "C" void apache_init_soap_interface(ServiceInterface* slots)
{
    service_support_fill(slots);
#if defined(CALCULATOR_WITHOUT_SOAP_SERVE)
    slots->soap_serve = nullptr;
#elif defined(CALCULATOR_WITHOUT_SOAP_END)
    slots->soap_end = nullptr;
#elif defined(CALCULATOR_WITHOUT_SOAP_DONE)
    slots->soap_done = nullptr;
#endif
}

int tns__inspect(struct soap* soap, std::string, struct tns__inspectResponse& response)
{
    SoapContextBlock* context = context_block_of(soap);
    corold__RequestView& view = response.view;
    view.endpoint = soap->endpoint;
    view.path = soap->path;
    view.host = soap->host;
    view.port = soap->port;
    // strnlen stops at the array's size, so an address that fills its array with no terminating
    // null is still read within bounds.
    view.clientIp.assign(context->client_ip, strnlen(context->client_ip, sizeof context->client_ip));
    view.serverIp.assign(context->server_ip, strnlen(context->server_ip, sizeof context->server_ip));
    view.soapAction = soap->action ? soap->action : "";
    view.ownNamespaces = soap->namespaces == namespaces;
    for (const struct soap_cookie* cookie = soap->cookies; cookie != nullptr; cookie = cookie->next) {
        // gSOAP keeps received cookies and those the service sets in one list; env marks the ones
        // that came from the client.
        if (cookie->env)
            view.cookie.push_back(std::string(cookie->name) + "=" + (cookie->value ? cookie->value : ""));
    }
    // The list holds pointers so that each string is repaired in place.
    for (std::string* text : {&view.endpoint, &view.path, &view.host, &view.soapAction})
        service_valid_utf8(*text);
    for (std::string& cookie : view.cookie)
        service_valid_utf8(cookie);
    return SOAP_OK;
}
