/* The Abacus service's operations, the same in the service library and in a standalone gSOAP server
 * built from these sources. */
#include "soapH.h"

int ab__add(struct soap* soap, double a, double b, double* result)
{
    (void)soap;
    *result = a + b;
    return SOAP_OK;
}

int ab__divide(struct soap* soap, double a, double b, double* result)
{
    if (b == 0)
        return soap_sender_fault(soap, "Division by zero", NULL);
    *result = a / b;
    return SOAP_OK;
}

int ab__echo(struct soap* soap, char* text, struct ab__echoResponse* response)
{
    (void)soap;
    response->text = text;
    return SOAP_OK;
}

int ab__refuse(struct soap* soap, int status, struct ab__refuseResponse* response)
{
    (void)soap;
    if (status >= 400 && status <= 599)
        return status; /* gSOAP answers with this HTTP status */
    response->status = status;
    return SOAP_OK;
}
