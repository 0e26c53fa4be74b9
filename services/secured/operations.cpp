// The Secured service's operations, the same in the service library and in a standalone gSOAP server
// built from these sources. Built with SECURED_LITE, they use gSOAP's wsseapi-lite (PLUGINS wsse-lite),
// which verifies text passwords and Timestamps only: a digest password fails its check, and signed
// requests are refused.
#include <cstring>

#include "soapH.h"
#ifdef SECURED_LITE
#include "wsseapi-lite.h"
#else
#include <openssl/x509.h>

#include "wsseapi.h"
#endif

#include "apache2gsoap/service.h"

namespace {

const char kUser[] = "alice";
const char kPassword[] = "wonder land";

// A refused request: the fault wsseapi set, without the request's security header in the answer.
int refused(struct soap* soap)
{
    const int error = soap->error;
    soap_wsse_delete_Security(soap);
    return error;
}

}  // namespace

// What a standalone main() sets before serving: the certificates the service trusts for signatures
// (SECURED_TRUSTED_CERTS, a PEM file), and the request kept as a DOM for the signature check of the
// operation that needs one.
extern "C" int apache_configure_soap_context(struct soap* soap)
{
#ifdef SECURED_LITE
    (void)soap;
    return SOAP_OK;
#else
    soap->cafile = SECURED_TRUSTED_CERTS;
    // Each request is also kept as a DOM, so that an operation that needs a signature can verify it
    // (soap_wsse_verify_auto would refuse every request without one).
    return soap_wsse_verify_init(soap);
#endif
}

int sc__hello(struct soap* soap, char* text, struct sc__helloResponse& response)
{
    const char* user = soap_wsse_get_Username(soap);
    if (user == nullptr)
        return refused(soap);  // wsse:FailedAuthentication, "Username authentication required"
    if (strcmp(user, kUser) != 0) {
        soap_wsse_fault(soap, wsse__FailedAuthentication, nullptr);
        return refused(soap);
    }
    if (soap_wsse_verify_Password(soap, kPassword) != SOAP_OK)
        return refused(soap);
    soap_wsse_delete_Security(soap);
    response.user = soap_strdup(soap, user);
    response.text = text;
    return SOAP_OK;
}

int sc__stamped(struct soap* soap, char* text, struct sc__stampedResponse& response)
{
    if (soap_wsse_Timestamp(soap) == nullptr) {
        soap_wsse_fault(soap, wsse__InvalidSecurity, "Timestamp required");
        return refused(soap);
    }
    if (soap_wsse_verify_Timestamp(soap) != SOAP_OK)
        return refused(soap);  // wsu:MessageExpired
    soap_wsse_delete_Security(soap);
    response.text = text;
    return SOAP_OK;
}

int sc__signed(struct soap* soap, char* text, struct sc__signedResponse& response)
{
#ifdef SECURED_LITE
    (void)text;
    (void)response;
    soap_wsse_fault(soap, wsse__UnsupportedAlgorithm, "Signatures need the full wsse plugin");
    return refused(soap);
#else
    // The signature over the request as it arrived (its SignedInfo and the digests of what it
    // references), by a certificate that SECURED_TRUSTED_CERTS vouches for, and covering the Body.
    if (soap_wsse_verify_Signature(soap) != SOAP_OK || soap_wsse_verify_body(soap) != SOAP_OK)
        return refused(soap);
    if (X509* cert = soap_wsse_get_BinarySecurityTokenX509(soap, nullptr)) {
        char subject[256];
        X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
        response.signer = soap_strdup(soap, subject);
        X509_free(cert);
    }
    soap_wsse_delete_Security(soap);
    response.text = text;
    return SOAP_OK;
#endif
}
