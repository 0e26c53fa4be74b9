// What the Secured service's builds share beside the generated code.
#pragma once

struct soap;

// The context settings of the service, once its plugins are registered: the certificates it trusts
// for signatures (SECURED_TRUSTED_CERTS, a PEM file), and the request kept as a DOM for the signature
// check of the operation that needs one.
extern "C" int apache_configure_soap_context(struct soap* soap);
