// The Calculator service library.
#include <cmath>
#include <cstring>

#include "soapH.h"
#include "Calculator.nsmap"

#include "ServiceSupport.h"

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

int tns__add(struct soap*, double a, double b, double* result)
{
    *result = a + b;
    return SOAP_OK;
}

int tns__subtract(struct soap*, double a, double b, double* result)
{
    *result = a - b;
    return SOAP_OK;
}

int tns__divide(struct soap* soap, double a, double b, double* result)
{
    if (b == 0)
        return soap_sender_fault(soap, "Division by zero", nullptr);
    *result = a / b;
    return SOAP_OK;
}

int tns__echo(struct soap*, std::string text, struct tns__echoResponse& response)
{
    service_valid_utf8(text);
    response.text.swap(text);
    return SOAP_OK;
}

int tns__inspect(struct soap* soap, std::string, struct tns__inspectResponse& response)
{
    SoapContextBlock* context = service_context(soap);
    corold__RequestView& view = response.view;
    view.endpoint = soap->endpoint;
    view.path = soap->path;
    view.host = soap->host;
    view.port = soap->port;
    view.clientIp.assign(context->client_ip, strnlen(context->client_ip, sizeof context->client_ip));
    view.serverIp.assign(context->server_ip, strnlen(context->server_ip, sizeof context->server_ip));
    view.soapAction = soap->action ? soap->action : "";
    view.ownNamespaces = soap->namespaces == namespaces;
    for (const struct soap_cookie* cookie = soap->cookies; cookie != nullptr; cookie = cookie->next) {
        if (cookie->env)
            view.cookie.push_back(std::string(cookie->name) + "=" + (cookie->value ? cookie->value : ""));
    }
    for (std::string* text : {&view.endpoint, &view.path, &view.host, &view.soapAction})
        service_valid_utf8(*text);
    for (std::string& cookie : view.cookie)
        service_valid_utf8(cookie);
    return SOAP_OK;
}

int tns__remember(struct soap* soap, std::vector<std::string> names, struct tns__rememberResponse& response)
{
    response.count = 0;
    for (const std::string& name : names) {
        struct soap_cookie* cookie = soap_set_cookie(soap, name.c_str(), "remembered", nullptr, "/");
        if (cookie == nullptr)
            return soap_receiver_fault(soap, "Cookie not set", nullptr);
        // Built without OpenSSL, the runtime sends only cookies marked modified; a new one is not.
        cookie->modified = 1;
        ++response.count;
    }
    return SOAP_OK;
}
