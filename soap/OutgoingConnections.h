// The connections a served context may open. gSOAP connects through the context's fopen (soap_connect,
// and with it wsaapi's WS-Addressing relays to a ReplyTo or FaultTo address): the module's fopen refuses
// every target but the section's SOAPRelayTargets, before any name is looked up or socket made, so what
// a client names as an address reaches nothing, whatever listens there. A listed target is connected by
// the library's own gSOAP within the exchange's time bound, and the relayed message goes over that
// connection with gSOAP's own socket callbacks until gSOAP closes it; then the module's transport again.
#pragma once

#include <cstddef>

struct soap;
struct RequestBinding;

// gSOAP's own callbacks of the context, as the library's soap_init set them, and whether they carry the
// exchange now (a relay connection is open).
struct RelayConnection {
    const char* targets;  // the section's SOAPRelayTargets ("" none)
    bool open;
    int (*gsoap_fsend)(struct soap*, const char*, size_t);
    size_t (*gsoap_frecv)(struct soap*, char*, size_t);
    int (*gsoap_fposthdr)(struct soap*, const char*, const char*);
    int (*gsoap_fparse)(struct soap*);
    int (*gsoap_fopen)(struct soap*, const char*, const char*, int);  // SOAP_SOCKET is an int here
    int (*gsoap_fclose)(struct soap*);
    bool refused;           // a connection was refused: said once per exchange
    int saved_timeouts[3];  // gSOAP's send, receive and transfer time-outs while a relay is open
};

// Saves gSOAP's socket callbacks (before the module's transport replaces them) and puts the module's
// fopen and fclose in place; gSOAP's own connect waits no longer than the exchange's bound. False when the library's struct soap does not have gSOAP's callbacks where the
// module's header has them: its connections cannot be guarded and it is not served.
bool guard_outgoing_connections(struct soap* soap, RequestBinding* binding);

// The context's fopen and fclose as they stand: the module's, or what a plugin put around them. Only on
// a context whose connections are guarded (binding->relay set).
struct ConnectionCallbacks {
    int (*fopen)(struct soap*, const char*, const char*, int);
    int (*fclose)(struct soap*);
};
ConnectionCallbacks connection_callbacks(struct soap* soap);
void set_connection_callbacks(struct soap* soap, const ConnectionCallbacks& callbacks);
// gSOAP's connect waits no longer than the exchange's bound, again (after the library's settings of main()).
void bound_connect_wait(struct soap* soap, const RequestBinding* binding);

// True while a relay connection carries the exchange: the transport callbacks hand over to gSOAP's own.
bool relaying(const RequestBinding* binding);

extern "C" {
// The context's fopen: SOAP_INVALID_SOCKET (and a TCP error) for a target that is not listed.
int open_listed_target(struct soap* soap, const char* endpoint, const char* host, int port);
int close_relay_connection(struct soap* soap);
}
