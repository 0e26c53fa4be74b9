// The module's fopen and fclose on a served context, and gSOAP's own socket callbacks kept for a relay
// to a listed target.
#include "soap/OutgoingConnections.h"

#include <cstddef>
#include <cstring>

#include <apr_strings.h>

#include "platform/vtlCore.h"
#include "context/ContextBlock.h"
#include "context/ContextFields.h"
#include "soap/RequestBounds.h"
#include "soap/TransportCallbacks.h"
#include "text/BaseString.h"

namespace {

// gSOAP's callbacks lie in one run of pointers (fposthdr ... frecv) and its time-outs in the head of
// struct soap (after omode), with no build option between: the layout names fposthdr, fsend, frecv and
// omode, and fopen, fclose and the time-outs lie at the module header's distance from them.
template <typename T>
T& beside(struct soap* soap, ContextField known, size_t known_offset, size_t wanted_offset)
{
    const size_t at = frame_of(soap)->layout->offset[known] + wanted_offset - known_offset;
    return *reinterpret_cast<T*>(reinterpret_cast<char*>(soap) + at);
}

#define SOAP_CALLBACK(context, name)                                                          \
    beside<decltype(soap::name)>(context, context_field::fsend, offsetof(struct soap, fsend), \
                                 offsetof(struct soap, name))
#define SOAP_HEAD_FIELD(context, name)                                                        \
    beside<decltype(soap::name)>(context, context_field::omode, offsetof(struct soap, omode), \
                                 offsetof(struct soap, name))

bool callbacks_where_the_header_has_them(const ContextLayout& layout)
{
    const size_t* o = layout.offset;
    return o[context_field::fsend] - o[context_field::fposthdr] ==
               offsetof(struct soap, fsend) - offsetof(struct soap, fposthdr) &&
           o[context_field::frecv] - o[context_field::fsend] ==
               offsetof(struct soap, frecv) - offsetof(struct soap, fsend) &&
           o[context_field::fparse] - o[context_field::fposthdr] ==
               offsetof(struct soap, fparse) - offsetof(struct soap, fposthdr) &&
           o[context_field::omode] == offsetof(struct soap, omode) &&
           o[context_field::mode] == offsetof(struct soap, mode);
}

// gSOAP's time-outs: above 0 seconds, below 0 microseconds, 0 none. Cut to at most `left`.
void cut_timeout(int* timeout, apr_interval_time_t left)
{
    if (left < 1)
        left = 1;
    const apr_interval_time_t current =
        *timeout > 0 ? apr_time_from_sec(*timeout) : -static_cast<apr_interval_time_t>(*timeout);
    if (*timeout != 0 && current <= left)
        return;
    *timeout = left >= INT32_MAX ? -INT32_MAX : -static_cast<int>(left);
}

// The connect's wait, before any connection of gSOAP's.
void cut_connect_timeout(struct soap* soap, apr_interval_time_t left)
{
    cut_timeout(&SOAP_HEAD_FIELD(soap, connect_timeout), left);
    // gSOAP waits 1, 2, 4 ... s between attempts: past the bound after a few.
    SOAP_HEAD_FIELD(soap, connect_retry) = 0;
}

// The send and receive waits too, while a relay connection is open; gSOAP sends no fault after an end of
// the input when they are set, so they are given back when it closes.
void cut_transfer_timeouts(struct soap* soap, RelayConnection* relay, apr_interval_time_t left)
{
    int* fields[] = {&SOAP_HEAD_FIELD(soap, send_timeout), &SOAP_HEAD_FIELD(soap, recv_timeout),
                     &SOAP_HEAD_FIELD(soap, transfer_timeout)};
    for (size_t i = 0; i < 3; ++i) {
        relay->saved_timeouts[i] = *fields[i];
        cut_timeout(fields[i], left);
    }
}

void restore_transfer_timeouts(struct soap* soap, const RelayConnection* relay)
{
    SOAP_HEAD_FIELD(soap, send_timeout) = relay->saved_timeouts[0];
    SOAP_HEAD_FIELD(soap, recv_timeout) = relay->saved_timeouts[1];
    SOAP_HEAD_FIELD(soap, transfer_timeout) = relay->saved_timeouts[2];
}

RequestBinding* leased_binding(struct soap* soap)
{
    if (soap == nullptr || !ContextBlockLease::is_leased(soap))
        return nullptr;  // a copy of the context: it has no exchange to relay for
    RequestBinding* binding = static_cast<RequestBinding*>(context_user(soap));
    return binding != nullptr && binding->request != nullptr && binding->relay != nullptr ? binding : nullptr;
}

vtl::WideString wide(const char* text)
{
    return vtl::WideString(text != nullptr ? text : "");
}

}  // namespace

bool guard_outgoing_connections(struct soap* soap, RequestBinding* binding)
{
    if (!callbacks_where_the_header_has_them(*frame_of(soap)->layout))
        return false;
    RelayConnection* relay =
        static_cast<RelayConnection*>(apr_pcalloc(binding->request->pool, sizeof(RelayConnection)));
    relay->targets = binding->bounds != nullptr ? effective_relay_targets(binding->bounds->limits) : "";
    relay->gsoap_fsend = context_fsend(soap);
    relay->gsoap_frecv = context_frecv(soap);
    relay->gsoap_fposthdr = context_fposthdr(soap);
    relay->gsoap_fparse = context_fparse(soap);
    relay->gsoap_fopen = SOAP_CALLBACK(soap, fopen);
    relay->gsoap_fclose = SOAP_CALLBACK(soap, fclose);
    binding->relay = relay;
    SOAP_CALLBACK(soap, fopen) = open_listed_target;
    SOAP_CALLBACK(soap, fclose) = close_relay_connection;
    // A plugin that puts gSOAP's own connect back in place (wsaapi's transfer mode) still waits no longer
    // than the exchange may.
    if (binding->bounds != nullptr)
        cut_connect_timeout(soap, binding->bounds->timeout);
    return true;
}

ConnectionCallbacks connection_callbacks(struct soap* soap)
{
    return ConnectionCallbacks{SOAP_CALLBACK(soap, fopen), SOAP_CALLBACK(soap, fclose)};
}

void set_connection_callbacks(struct soap* soap, const ConnectionCallbacks& callbacks)
{
    SOAP_CALLBACK(soap, fopen) = callbacks.fopen;
    SOAP_CALLBACK(soap, fclose) = callbacks.fclose;
}

void bound_connect_wait(struct soap* soap, const RequestBinding* binding)
{
    if (binding->bounds != nullptr)
        cut_connect_timeout(soap, binding->bounds->timeout);
}

bool relaying(const RequestBinding* binding)
{
    return binding != nullptr && binding->relay != nullptr && binding->relay->open;
}

extern "C" int open_listed_target(struct soap* soap, const char* endpoint, const char* host, int port)
{
    RequestBinding* binding = leased_binding(soap);
    RelayConnection* relay = binding != nullptr ? binding->relay : nullptr;
    if (relay == nullptr || relay->gsoap_fopen == nullptr || relay->open ||
        !relay_target_allowed(relay->targets, host, port)) {
        // The same error whatever the target: nothing was tried.
        if (relay != nullptr && !relay->refused) {
            relay->refused = true;
            const request_rec* r = binding->request;
            vtl::Exception::warn(W16("gsoap: a connection to %ls:%i (%ls) refused: not in SOAPRelayTargets (POST %ls "
                                     "from %ls, service library %ls)"),
                                 wide(host).c_str(), port, wide(endpoint).c_str(), wide(r->uri).c_str(),
                                 wide(r->connection->client_ip).c_str(), wide(binding->library).c_str());
        }
        if (soap != nullptr)
            context_error(soap) = SOAP_TCP_ERROR;
        return SOAP_INVALID_SOCKET;
    }
    RequestBounds* bounds = binding->bounds;
    if (bounds != nullptr) {
        if (request_deadline_passed(bounds)) {
            context_error(soap) = SOAP_TCP_ERROR;
            return SOAP_INVALID_SOCKET;
        }
        const apr_interval_time_t left = bounds->deadline - apr_time_now();
        cut_connect_timeout(soap, left);
        cut_transfer_timeouts(soap, relay, left);
    } else {
        relay->saved_timeouts[0] = SOAP_HEAD_FIELD(soap, send_timeout);
        relay->saved_timeouts[1] = SOAP_HEAD_FIELD(soap, recv_timeout);
        relay->saved_timeouts[2] = SOAP_HEAD_FIELD(soap, transfer_timeout);
    }
    const int socket = relay->gsoap_fopen(soap, endpoint, host, port);
    relay->open = soap_valid_socket(socket) && context_error(soap) == SOAP_OK;
    if (!relay->open)
        restore_transfer_timeouts(soap, relay);
    return socket;
}

extern "C" int close_relay_connection(struct soap* soap)
{
    RequestBinding* binding = leased_binding(soap);
    if (binding == nullptr || !binding->relay->open)
        return SOAP_OK;  // no connection of gSOAP's is open: the exchange's is httpd's
    binding->relay->open = false;
    const int closed = binding->relay->gsoap_fclose != nullptr ? binding->relay->gsoap_fclose(soap) : SOAP_OK;
    restore_transfer_timeouts(soap, binding->relay);
    return closed;
}
