#include "ServiceSupport.h"

#include <atomic>
#include <new>
#include <string>

namespace {

// Kept in the library's part of the context block.
struct ServeState {
    int (*send)(struct soap*, const char*, size_t);  // the transport's fsend
    int (*respond)(struct soap*, int, ULONG64);      // gSOAP's fresponse
    bool holding;                                    // the response being written is a fault
    std::string* held;                               // its bytes, until the status is set
};
static_assert(sizeof(ServeState) <= sizeof(SoapContextBlock::library_fields), "fits the library's fields");

ServeState* state_of(SoapContextBlock* context)
{
    return reinterpret_cast<ServeState*>(context->library_fields);
}

// The context being served on this thread. An operation may hand a copy of it (soap_copy, for a
// nested call or a thread of its own) to gSOAP: the copy carries these wrappers but lies in no
// block, so it goes straight to the transport's and gSOAP's own functions, which are the same for
// every request of the process.
thread_local struct soap* t_served = nullptr;
std::atomic<int (*)(struct soap*, const char*, size_t)> g_transport_send{nullptr};
std::atomic<int (*)(struct soap*, int, ULONG64)> g_gsoap_respond{nullptr};

ServeState* state_of(struct soap* soap)
{
    return soap == t_served ? state_of(context_block_of(soap)) : nullptr;
}

bool is_fault_status(int status)
{
    if (status == SOAP_OK || status == SOAP_HTML)
        return false;
    return !(status >= SOAP_FILE && status < SOAP_FILE + 400);
}

int noting_response(struct soap* soap, int status, ULONG64 count)
{
    ServeState* state = state_of(soap);
    if (state == nullptr) {
        auto respond = g_gsoap_respond.load(std::memory_order_relaxed);
        return respond != nullptr ? respond(soap, status, count) : SOAP_EOF;
    }
    state->holding = is_fault_status(status);
    return state->respond(soap, status, count);
}

int holding_send(struct soap* soap, const char* data, size_t length)
{
    ServeState* state = state_of(soap);
    if (state == nullptr) {
        auto send = g_transport_send.load(std::memory_order_relaxed);
        return send != nullptr ? send(soap, data, length) : SOAP_EOF;
    }
    if (!state->holding)
        return state->send(soap, data, length);
    try {
        if (state->held == nullptr)
            state->held = new std::string;
        state->held->append(data, length);
    } catch (const std::bad_alloc&) {
        return SOAP_EOM;
    }
    return SOAP_OK;
}

// Writes a held fault response through the transport, once.
void release_held(SoapContextBlock* context)
{
    ServeState* state = state_of(context);
    if (state->held == nullptr)
        return;
    std::string* held = state->held;
    state->held = nullptr;
    state->holding = false;
    if (!held->empty() && state->send != nullptr)
        state->send(&context->soap, held->data(), held->size());
    delete held;
}

// One request: soap_serve's loop would go on reading while keep_alive is set.
int serve_once(struct soap* soap)
{
    soap->keep_alive = 0;
    soap->max_keep_alive = 0;
    if (soap_begin_serve(soap))
        return soap->error;  // a fault has been sent where one is due
    if (soap_serve_request(soap) && soap->error && soap->error < SOAP_STOP)
        return soap_send_fault(soap);
    return SOAP_OK;
}

}  // namespace

void service_soap_init(SoapContextBlock* context)
{
    *state_of(context) = ServeState{};
    soap_init(&context->soap);  // its namespaces: the library's own table, until the module sets another
    soap_set_mode(&context->soap, SOAP_C_UTFSTRING);  // char* strings hold UTF-8, not Latin-1
}

void service_soap_serve(SoapContextBlock* context)
{
    struct soap* soap = &context->soap;
    ServeState* state = state_of(context);
    state->send = soap->fsend;
    state->respond = soap->fresponse;
    g_transport_send.store(state->send, std::memory_order_relaxed);
    g_gsoap_respond.store(state->respond, std::memory_order_relaxed);
    soap->fsend = holding_send;
    soap->fresponse = noting_response;
    struct soap* outer = t_served;
    t_served = soap;
    serve_once(soap);
    t_served = outer;
    soap->fsend = state->send;
    soap->fresponse = state->respond;
}

void service_soap_cleanup(SoapContextBlock* context, void*)
{
    release_held(context);
    soap_destroy(&context->soap);
}

void service_soap_end(SoapContextBlock* context)
{
    release_held(context);
    soap_destroy(&context->soap);
    soap_end(&context->soap);
}

void service_soap_done(SoapContextBlock* context)
{
    release_held(context);
    soap_done(&context->soap);
}

void service_support_fill(ServiceInterface* slots)
{
    slots->soap_init = service_soap_init;
    slots->soap_serve = service_soap_serve;
    slots->soap_cleanup = service_soap_cleanup;
    slots->soap_end = service_soap_end;
    slots->soap_done = service_soap_done;
}
