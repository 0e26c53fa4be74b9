// One POST run through the bound service library: the body set up for reading, the library's gSOAP
// context prepared on the context block, the module's transport callbacks installed, then the
// library's slots in their fixed order.
#include "soap/SoapExecution.h"

#include <time.h>

#include <optional>

#include <apr_strings.h>
#include <http_protocol.h>

#include "config/ModuleConfig.h"
#include "frame/MessagePage.h"
#include "platform/vtlCore.h"
#include "context/ContextBlock.h"
#include "context/ContextFields.h"
#include "soap/ContextSettings.h"
#include "soap/SoapModes.h"
#include "soap/OutgoingConnections.h"
#include "soap/RequestBounds.h"
#include "soap/HeaderFeed.h"
#include "soap/TransportCallbacks.h"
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

// Runs serve on the context and notes for r how long it ran (on the monotonic clock: a change of the
// wall clock must not show as a long or negative serve) and the gSOAP error it left; answers the time.
apr_uint64_t timed_soap_serve(request_rec* r, ServiceSlot serve, SoapContextBlock* context)
{
    struct timespec started, ended;
    clock_gettime(CLOCK_MONOTONIC, &started);
    serve(context);
    clock_gettime(CLOCK_MONOTONIC, &ended);
    const long long spent = (ended.tv_sec - started.tv_sec) * 1000000LL + (ended.tv_nsec - started.tv_nsec) / 1000;
    const apr_uint64_t microseconds = spent > 0 ? static_cast<apr_uint64_t>(spent) : 0;
    note_soap_serve(r, context_error(&context->soap), microseconds);
    return microseconds;
}

// What httpd's logs get of the exchange, as request notes (LogFormat "%{soap-operation}n" ...), and the
// operation's row on the status page: the Body's first element, or the method and path of a method
// beside POST (whose row is the method's, so that paths take no rows); the fault code of an error
// answer; gSOAP's error and the time in soap_serve when the library served. A SOAP operation takes a
// row of its own only once the library has answered it without an error: names a client makes up are
// never answered so, and count in the library's other row.
void note_for_logs(request_rec* r, const RequestBinding* binding, bool served, int error, apr_uint64_t microseconds)
{
    const char* operation =
        binding->method_handler
            ? apr_pstrcat(r->pool, r->method, " ", r->parsed_uri.path != nullptr ? r->parsed_uri.path : "", nullptr)
            : scanned_operation(&binding->operation_scan);
    if (operation != nullptr)
        apr_table_setn(r->notes, "soap-operation", operation);
    char code[64];
    if (binding->answer_start != nullptr &&
        fault_code_of(binding->answer_start, binding->answer_start_length, code, sizeof code))
        apr_table_set(r->notes, "soap-fault-code", code);
    if (served) {
        apr_table_setn(r->notes, "soap-error", apr_itoa(r->pool, error));
        apr_table_setn(r->notes, "soap-serve-us", apr_off_t_toa(r->pool, static_cast<apr_off_t>(microseconds)));
    }
    const bool bounded = binding->bounds != nullptr && binding->bounds->failure != BoundFailure::None;
    if (binding->method_handler)
        note_operation(r, r->method, true);
    else
        note_operation(r, operation, served && error == SOAP_OK && !bounded);
}

// The binding of a new exchange, before the callbacks are installed.
void reset_binding(request_rec* r, RequestBinding* binding)
{
    binding->request = r;
    binding->headers_fed = 0;
    binding->headers_given = 0;
    binding->body_started = 0;
    binding->previous_fparse = nullptr;
    binding->previous_fpreparefinalrecv = nullptr;
    binding->relay = nullptr;
}

const char kMethodHandlerNote[] = "apache2gsoap-method-handler";

// The body set up for reading and the exchange admitted: empty when the library is to serve, else the
// handler's answer (a page already sent, or DECLINED for a POST that no library serves).
std::optional<int> start_body(request_rec* r, RequestBinding* binding, const ServiceInterface* service_interface)
{
    int setup = ap_setup_client_block(r, REQUEST_CHUNKED_DECHUNK);
    if (setup != OK) {
        // The body cannot be read: answer with the status the web server gave, not as a success.
        r->status = setup;
        send_message_page(r, "Failed to start receiving POST buffer");
        return OK;
    }
    // Only a POST must carry a body: GET, DELETE and the rest are read as gSOAP reads them, body or none.
    if (ap_should_client_block(r) == 0 && !binding->method_handler) {
        r->status = HTTP_BAD_REQUEST;
        send_message_page(r, "No body received");
        return OK;
    }
    if (!serves_soap(service_interface))
        return DECLINED;
    if (binding->bounds != nullptr && !admit_request_body(binding->bounds)) {
        finish_bounded_request(binding->bounds, 0);  // 503: the child holds enough bodies now
        return OK;
    }
    return std::nullopt;
}

// The library's gSOAP context made on the block, with the module's transport and the exchange's limits.
void prepare_context(request_rec* r, SoapContextBlock* context, RequestBinding* binding,
                     const ServiceInterface* service_interface)
{
    r->content_type = "text/html";
    // Parenthesised: stdsoap2.h makes soap_init a function-like macro.
    (service_interface->soap_init)(context);

    struct soap* soap = &context->soap;
    if (r->parsed_uri.path != nullptr && vtl::equalsNoCase(r->parsed_uri.path, "/corvane/soap"))
        context_namespaces(soap) = service_namespaces;
    // The transport flags are the module's; the rest (attachments, how strings carry text, XML form)
    // is the library's choice and stays, so MTOM and DIME responses and UTF-8 strings come out as the
    // library's own gSOAP server would write them.
    context_mode(soap) = soapmodes::with_module_transport(context_mode(soap));
    context_imode(soap) = soapmodes::with_module_transport(context_imode(soap));
    context_omode(soap) = soapmodes::with_module_transport(context_omode(soap));
    // Before the module's transport replaces them: gSOAP's own socket callbacks, for a listed relay.
    guard_outgoing_connections(soap, binding);
    install_soap_callbacks(r, binding, context);
}

// Prepare: the binding reset, the exchange counted, the body started and the context prepared. Empty
// when the library is to serve, else the handler's answer.
std::optional<int> prepare_exchange(request_rec* r, SoapContextBlock* context, RequestBinding* binding,
                                    const ServiceInterface* service_interface)
{
    reset_binding(r, binding);
    // A POST that no library serves is another handler's: it is no exchange of the counters.
    if (serves_soap(service_interface))
        count_soap_exchange(r, binding->library);
    if (const std::optional<int> answered = start_body(r, binding, service_interface))
        return answered;
    prepare_context(r, context, binding, service_interface);
    return std::nullopt;
}

// What serving left, for the notes of the logs.
struct ServeOutcome {
    bool served;
    int error;
    apr_uint64_t microseconds;
};

// Serve: the library's plugins registered, its settings of main() made (the section's gSOAP limits
// after them), its soap_serve run, and the status set from what ended the exchange (a failed
// registration or setting, a bound, or gSOAP's error); then the notes for the logs.
ServeOutcome serve_exchange(request_rec* r, SoapContextBlock* context, RequestBinding* binding, ServiceSlot soap_serve)
{
    struct soap* soap = &context->soap;
    // The library's plugins wrap the module's callbacks, now in place; soap_done frees them.
    // A context whose connections the module cannot refuse is not served.
    const bool guarded = binding->relay != nullptr;
    const int registered = !guarded                               ? SOAP_ERR
                           : binding->register_plugins != nullptr ? binding->register_plugins(soap)
                                                                  : SOAP_OK;
    const int configured = registered == SOAP_OK ? apply_library_settings(soap, binding) : SOAP_OK;
    if (binding->bounds != nullptr)
        apply_gsoap_limits(soap, binding->bounds->limits);
    const bool served = registered == SOAP_OK && configured == SOAP_OK;
    const apr_uint64_t serve_microseconds = served ? timed_soap_serve(r, soap_serve, context) : 0;
    const int serve_error = context_error(soap);
    const BoundFailure bound = binding->bounds != nullptr ? binding->bounds->failure : BoundFailure::None;
    if (bound == BoundFailure::TimedOut || bound == BoundFailure::TooManyAttributeNames ||
        bound == BoundFailure::TooManyIds)
        note_bound_ended(r);
    if (!guarded) {
        vtl::Exception::warn(W16("gsoap: library \"%s\" has gSOAP's callbacks elsewhere in its struct soap than the "
                                 "module's gSOAP: its outgoing connections cannot be refused; %s not served"),
                             binding->library != nullptr ? binding->library : "", r->uri != nullptr ? r->uri : "");
        r->status = HTTP_INTERNAL_SERVER_ERROR;
    } else if (registered != SOAP_OK) {
        vtl::Exception::warn(
            W16("gsoap: library \"%s\" could not register its gSOAP plugins (error %i); %s not served"),
            binding->library != nullptr ? binding->library : "", registered, r->uri != nullptr ? r->uri : "");
        r->status = HTTP_INTERNAL_SERVER_ERROR;
    } else if (configured != SOAP_OK) {
        vtl::Exception::warn(
            W16("gsoap: library \"%s\" answered error %i from apache_configure_soap_context; %s not served"),
            binding->library != nullptr ? binding->library : "", configured, r->uri != nullptr ? r->uri : "");
        r->status = HTTP_INTERNAL_SERVER_ERROR;
    } else if (bound != BoundFailure::None)
        finish_bounded_request(binding->bounds, context_version(soap));  // the status httpd or the bound gave
    else if (binding->method_handler)
        r->status = soapmodes::http_status_for_method(binding->announced_status, serve_error, r->status);
    else if (serve_error != 0)
        r->status = soapmodes::http_status_for_error(serve_error);
    return ServeOutcome{served, serve_error, serve_microseconds};
}

// Finish: the library's cleanup, end and done slots, then the exchange's bytes back to the budget.
void finish_exchange(request_rec* r, SoapContextBlock* context, RequestBinding* binding,
                     const ServiceInterface* service_interface)
{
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
    // gSOAP has freed what it held of the request: its bytes go back to the child's budget.
    end_request_bounds(binding->bounds);
}


int serve_soap_request(request_rec* r, const LibraryList& libraries, const SoapLimits& limits, bool method_handler)
{
    const ServiceInterface* service_interface = libraries.service_interface;
    // Only the SOAP route uses the context block (zero-filled, of the size the library was built for)
    // and the binding, so they are made for it alone rather than for every request.
    const bool serves = serves_soap(service_interface);
    std::optional<ContextBlockLease> context;
    if (serves)
        context.emplace(r, libraries.context_layout);
    RequestBinding* binding = static_cast<RequestBinding*>(apr_pcalloc(r->pool, sizeof(RequestBinding)));
    // The exchange's bounds (time, attribute names, gSOAP's limits) of the request's section.
    if (serves) {
        binding->library = libraries.serving_library;
        binding->register_plugins = libraries.register_plugins;
        binding->configure_context = libraries.configure_context;
        binding->bounds = start_request_bounds(r, limits, libraries.serving_library);
    }
    if (method_handler) {
        binding->method_handler = true;
        binding->request_head = gsoap_request_head(r, &binding->request_head_length);
        apr_table_setn(r->notes, kMethodHandlerNote, "1");
    }
    return execute_soap_request(r, context ? context->block() : nullptr, binding, service_interface);
}

}  // namespace

int serve_soap_post(request_rec* r, const LibraryList& libraries, const SoapLimits& limits)
{
    return serve_soap_request(r, libraries, limits, false);
}

int serve_soap_method(request_rec* r, const LibraryList& libraries, const SoapLimits& limits)
{
    if (!serves_soap(libraries.service_interface))
        return DECLINED;
    return serve_soap_request(r, libraries, limits, true);
}

bool served_by_method_handler(const request_rec* r)
{
    return apr_table_get(r->notes, kMethodHandlerNote) != nullptr;
}

int execute_soap_request(request_rec* r, SoapContextBlock* context, RequestBinding* binding,
                         const ServiceInterface* service_interface)
{
    if (const std::optional<int> answered = prepare_exchange(r, context, binding, service_interface))
        return *answered;
    if (service_interface->soap_serve == nullptr) {
        send_message_page(r, "no soap_serve entry point");
        return OK;
    }
    const ServeOutcome outcome = serve_exchange(r, context, binding, service_interface->soap_serve);
    finish_exchange(r, context, binding, service_interface);
    note_for_logs(r, binding, outcome.served, outcome.error, outcome.microseconds);
    return OK;
}
