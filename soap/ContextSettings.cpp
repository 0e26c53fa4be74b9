// The library's settings of main() on the served context. The library may set anything a standalone
// main() sets; the module then takes back what httpd does for it: the callbacks that carry bytes and
// headers (as wrapped by the library's plugins, when it has some) and the transport bits of the modes.
#include "soap/ContextSettings.h"

#include <mutex>

#include "platform/vtlCore.h"
#include "context/ContextFields.h"
#include "soap/OutgoingConnections.h"
#include "soap/TransportCallbacks.h"
#include "soap/SoapModes.h"

namespace {

// The callbacks and the user field as the module (and the plugins around it) left them.
struct OwnedFields {
    void* user;
    size_t (*frecv)(struct soap*, char*, size_t);
    int (*fsend)(struct soap*, const char*, size_t);
    int (*fparse)(struct soap*);
    int (*fposthdr)(struct soap*, const char*, const char*);
    int (*fpreparefinalrecv)(struct soap*);
    ConnectionCallbacks connections;  // fopen and fclose, which keep the exchange's connections to the listed targets
};

OwnedFields owned_fields(struct soap* soap, const RequestBinding* binding)
{
    return OwnedFields{context_user(soap),
                       context_frecv(soap),
                       context_fsend(soap),
                       context_fparse(soap),
                       context_fposthdr(soap),
                       context_has_fpreparefinalrecv(soap) ? context_fpreparefinalrecv(soap) : nullptr,
                       binding->relay != nullptr ? connection_callbacks(soap) : ConnectionCallbacks{}};
}

bool same(const OwnedFields& a, const OwnedFields& b)
{
    return a.user == b.user && a.frecv == b.frecv && a.fsend == b.fsend && a.fparse == b.fparse &&
           a.fposthdr == b.fposthdr && a.fpreparefinalrecv == b.fpreparefinalrecv &&
           a.connections.fopen == b.connections.fopen && a.connections.fclose == b.connections.fclose;
}

void restore(struct soap* soap, const OwnedFields& owned, const RequestBinding* binding)
{
    if (binding->relay != nullptr)
        set_connection_callbacks(soap, owned.connections);
    context_user(soap) = owned.user;
    context_frecv(soap) = owned.frecv;
    context_fsend(soap) = owned.fsend;
    context_fparse(soap) = owned.fparse;
    context_fposthdr(soap) = owned.fposthdr;
    if (context_has_fpreparefinalrecv(soap))
        context_fpreparefinalrecv(soap) = owned.fpreparefinalrecv;
}

// One line per process and setting function: the library does this on every request, and the line
// says once what to change.
void warn_replaced_callbacks(apache_configure_soap_context_fn configure, const char* library)
{
    static std::mutex lock;
    static apache_configure_soap_context_fn warned[16];
    static size_t warned_count = 0;
    {
        std::lock_guard<std::mutex> hold(lock);
        for (size_t i = 0; i < warned_count; ++i) {
            if (warned[i] == configure)
                return;
        }
        if (warned_count == sizeof warned / sizeof warned[0])
            return;
        warned[warned_count++] = configure;
    }
    vtl::Exception::warn(W16("gsoap: library \"%s\" replaced a transport callback (frecv, fsend, fparse, fposthdr, "
                             "fpreparefinalrecv, fopen, fclose) or the user field in apache_configure_soap_context: "
                             "the module's are put back, httpd carries the request and the response"),
                         library != nullptr ? library : "");
}

}  // namespace

int apply_library_settings(struct soap* soap, const RequestBinding* binding)
{
    if (binding->configure_context == nullptr)
        return SOAP_OK;
    const OwnedFields owned = owned_fields(soap, binding);
    const int configured = binding->configure_context(soap);
    if (!same(owned, owned_fields(soap, binding))) {
        warn_replaced_callbacks(binding->configure_context, binding->library);
        restore(soap, owned, binding);
    }
    // A connect_timeout set here is cut to the exchange's bound, as the one soap_init set.
    if (binding->relay != nullptr)
        bound_connect_wait(soap, binding);
    // As for the modes soap_init set: what the library chose of the XML stays, the transport is httpd's.
    context_mode(soap) = soapmodes::with_module_transport(context_mode(soap));
    context_imode(soap) = soapmodes::with_module_transport(context_imode(soap));
    context_omode(soap) = soapmodes::with_module_transport(context_omode(soap));
    return configured;
}
