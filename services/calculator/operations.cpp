// The Calculator's operations that need nothing of the web server: compiled into the service library
// and into the benchmark's standalone gSOAP server, so that both answer with the same work.
#include "soapH.h"

#include "ValidUtf8.h"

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
