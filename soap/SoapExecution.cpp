// One POST run through the bound service library: the body set up for reading, the library's gSOAP
// context prepared on the context block, the module's transport callbacks installed, then the
// library's slots in their fixed order.
#include "soap/SoapExecution.h"

#include <http_protocol.h>

#include "frame/MessagePage.h"
#include "soap/ContextBlock.h"
#include "soap/SoapModes.h"
#include "soap/RequestBounds.h"
#include "status/Exchange.h"
#include "text/TextFunctions.h"

// The namespace table for POST /corvane/soap.
struct Namespace service_namespaces[] = {
    {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/", "http://www.w3.org/*/soap-envelope", nullptr},
    {"SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/", "http://www.w3.org/*/soap-encoding", nullptr},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", nullptr, nullptr},
    {"xsd", "http://www.w3.org/2001/XMLSchema", nullptr, nullptr},
    {"corold", "http://www.corvane.example/soap/xsd", nullptr, nullptr},
    {"tns", "http://www.corvane.example/soap", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

namespace {

// A page written after the service's response. When that response has gone out with gSOAP's
// Content-Length, the page lies beyond it: the connection is closed afterwards, so that those bytes
// are not read as the start of the next response on it.
void send_trailing_page(request_rec* r, const char* message)
{
    if (r->sent_bodyct != 0 || r->bytes_sent != 0)
        r->connection->keepalive = AP_CONN_CLOSE;
    send_message_page(r, message);
}

}  // namespace

int execute_soap_request(request_rec* r, SoapContextBlock* context, RequestBinding* binding,
                         const ServiceInterface* service_interface)
{
    binding->request = r;
    binding->headers_fed = 0;
    binding->previous_fparse = nullptr;
    binding->previous_fpreparefinalrecv = nullptr;
    binding->previous_fprepareinitrecv = nullptr;
    count_soap_exchange(r);

    int setup = ap_setup_client_block(r, REQUEST_CHUNKED_DECHUNK);
    if (setup != OK) {
        // The body cannot be read: answer with the status the web server gave, not as a success.
        r->status = setup;
        send_message_page(r, "Failed to start receiving POST buffer");
        return OK;
    }
    if (ap_should_client_block(r) == 0) {
        r->status = HTTP_BAD_REQUEST;
        send_message_page(r, "No body received");
        return OK;
    }
    if (!serves_soap(service_interface))
        return DECLINED;

    r->content_type = "text/html";
    // Parenthesised: stdsoap2.h makes soap_init a function-like macro.
    (service_interface->soap_init)(context);

    struct soap* soap = &context->soap;
    if (r->parsed_uri.path != nullptr && vtl::equalsNoCase(r->parsed_uri.path, "/corvane/soap"))
        soap->namespaces = service_namespaces;
    // The transport flags are the module's; the rest (attachments, how strings carry text, XML form)
    // is the library's choice and stays, so MTOM and DIME responses and UTF-8 strings come out as the
    // library's own gSOAP server would write them.
    soap->mode = soapmodes::with_module_transport(soap->mode);
    soap->imode = soapmodes::with_module_transport(soap->imode);
    soap->omode = soapmodes::with_module_transport(soap->omode);
    install_soap_callbacks(r, binding, context);
    if (binding->bounds != nullptr)
        apply_gsoap_limits(soap, binding->bounds->limits);

    if (service_interface->soap_serve == nullptr) {
        send_message_page(r, "no soap_serve entry point");
        return OK;
    }
    timed_soap_serve(r, service_interface->soap_serve, context);
    const BoundFailure bound = binding->bounds != nullptr ? binding->bounds->failure : BoundFailure::None;
    if (bound != BoundFailure::None)
        finish_bounded_request(binding->bounds, soap->version);  // the status httpd or the bound gave
    else if (soap_tail(soap)->error != 0)
        r->status = soapmodes::http_status_for_error(soap_tail(soap)->error);

    if (service_interface->soap_cleanup != nullptr)
        service_interface->soap_cleanup(context, nullptr);
    if (service_interface->soap_end != nullptr)
        service_interface->soap_end(context);
    else
        send_trailing_page(r, "no soap_end entry point");
    if (service_interface->soap_done != nullptr)
        service_interface->soap_done(context);
    else
        send_trailing_page(r, "no soap_done entry point");
    return OK;
}
