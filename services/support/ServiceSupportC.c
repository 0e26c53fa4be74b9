/* The slot functions of ServiceSupportC.h: ServiceSupport.cpp's, in C. */
#include "ServiceSupportC.h"

#include <stdlib.h>
#include <string.h>

typedef int (*send_fn)(struct soap*, const char*, size_t);
typedef int (*respond_fn)(struct soap*, int, ULONG64);

/* Kept in the library's part of the context block. */
typedef struct ServeState {
    send_fn send;       /* the transport's fsend */
    respond_fn respond; /* gSOAP's fresponse */
    int holding;        /* the response being written is a fault */
    char* held;         /* its bytes, until the status is set */
    size_t held_length;
    size_t held_capacity;
} ServeState;
_Static_assert(sizeof(ServeState) <= sizeof(((SoapContextBlock*)0)->library_fields), "fits the library's fields");

static ServeState* state_of_block(SoapContextBlock* context)
{
    return (ServeState*)(void*)context->library_fields;
}

/* The context being served on this thread. An operation may hand a copy of it (soap_copy, for a nested
 * call or a thread of its own) to gSOAP: the copy carries these wrappers but lies in no block, so it goes
 * straight to the transport's and gSOAP's own functions, which are the same for every request of the
 * process. */
static _Thread_local struct soap* t_served = NULL;
static send_fn g_transport_send = NULL;
static respond_fn g_gsoap_respond = NULL;

static ServeState* state_of(struct soap* soap)
{
    return soap == t_served ? state_of_block(context_block_of(soap)) : NULL;
}

static int is_fault_status(int status)
{
    if (status == SOAP_OK || status == SOAP_HTML)
        return 0;
    return !(status >= SOAP_FILE && status < SOAP_FILE + 400);
}

static int noting_response(struct soap* soap, int status, ULONG64 count)
{
    ServeState* state = state_of(soap);
    if (state == NULL) {
        respond_fn respond = __atomic_load_n(&g_gsoap_respond, __ATOMIC_RELAXED);
        return respond != NULL ? respond(soap, status, count) : SOAP_EOF;
    }
    state->holding = is_fault_status(status);
    return state->respond(soap, status, count);
}

static int holding_send(struct soap* soap, const char* data, size_t length)
{
    ServeState* state = state_of(soap);
    if (state == NULL) {
        send_fn send = __atomic_load_n(&g_transport_send, __ATOMIC_RELAXED);
        return send != NULL ? send(soap, data, length) : SOAP_EOF;
    }
    if (!state->holding)
        return state->send(soap, data, length);
    if (length > state->held_capacity - state->held_length) {
        if (length > (size_t)-1 / 2 - state->held_length)
            return SOAP_EOM;
        size_t capacity = state->held_capacity ? state->held_capacity : 4096;
        while (capacity - state->held_length < length)
            capacity *= 2;
        char* grown = realloc(state->held, capacity);
        if (grown == NULL)
            return SOAP_EOM;
        state->held = grown;
        state->held_capacity = capacity;
    }
    memcpy(state->held + state->held_length, data, length);
    state->held_length += length;
    return SOAP_OK;
}

/* Writes a held fault response through the transport, once. */
static void release_held(SoapContextBlock* context)
{
    ServeState* state = state_of_block(context);
    if (state->held == NULL)
        return;
    char* held = state->held;
    size_t length = state->held_length;
    state->held = NULL;
    state->held_length = 0;
    state->held_capacity = 0;
    state->holding = 0;
    if (length > 0 && state->send != NULL)
        state->send(&context->soap, held, length);
    free(held);
}

/* One request: soap_serve's loop would go on reading while keep_alive is set. */
static int serve_once(struct soap* soap)
{
    soap->keep_alive = 0;
    soap->max_keep_alive = 0;
    if (soap_begin_serve(soap))
        return soap->error; /* a fault has been sent where one is due */
    if (soap_serve_request(soap) && soap->error && soap->error < SOAP_STOP)
        return soap_send_fault(soap);
    return SOAP_OK;
}

void service_soap_init(SoapContextBlock* context)
{
    memset(state_of_block(context), 0, sizeof(ServeState));
    soap_init(&context->soap);                       /* its namespaces: the library's own table */
    soap_set_mode(&context->soap, SOAP_C_UTFSTRING); /* char* strings hold UTF-8, not Latin-1 */
}

void service_soap_serve(SoapContextBlock* context)
{
    struct soap* soap = &context->soap;
    ServeState* state = state_of_block(context);
    state->send = soap->fsend;
    state->respond = soap->fresponse;
    __atomic_store_n(&g_transport_send, state->send, __ATOMIC_RELAXED);
    __atomic_store_n(&g_gsoap_respond, state->respond, __ATOMIC_RELAXED);
    soap->fsend = holding_send;
    soap->fresponse = noting_response;
    struct soap* outer = t_served;
    t_served = soap;
    serve_once(soap);
    t_served = outer;
    soap->fsend = state->send;
    soap->fresponse = state->respond;
}

void service_soap_cleanup(SoapContextBlock* context, void* unused)
{
    (void)unused;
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
