// What a library's standalone main() sets on its context before serving, applied to the context the
// module serves (apache_configure_soap_context), with what the module owns put back afterwards.
#pragma once

struct soap;
struct RequestBinding;

// Runs the library's settings, if it has them, on the context after the module's set-up and the
// library's plugins: SOAP_OK, or the error code the library answered. The transport callbacks and
// the transport bits of the modes are the module's again afterwards.
int apply_library_settings(struct soap* soap, const RequestBinding* binding);
