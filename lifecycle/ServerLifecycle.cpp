// Once per server, in httpd's parent before the children start: the mirror switch that every child
// of the server shares.
#include "lifecycle/ServerLifecycle.h"

#include <apr_shm.h>

#include "lifecycle/SettingsCheck.h"
#include "platform/vtlCore.h"
#include "text/BaseString.h"

namespace {

const char kMirrorSwitchKey[] = "apache2gsoap:mirror-switch";

extern "C" apr_status_t stop_sharing_mirror_switch(void*)
{
    vtl::Exception::ShareMirrorErrorLog(nullptr);
    return APR_SUCCESS;
}

}  // namespace

extern "C" int gsoap_post_config(apr_pool_t* pconf, apr_pool_t*, apr_pool_t*, server_rec* server)
{
    check_settings_at_start_up(server);
    // The segment lives in the process pool, so it lasts as long as the server: a graceful restart
    // (which unloads and reloads the module and the core library) finds it again and keeps the
    // setting. It is anonymous: the children inherit it from the parent, so there is no file to be
    // owned by the children's User or to be left behind by an earlier server.
    apr_pool_t* process_pool = server->process->pool;
    void* found = nullptr;
    apr_pool_userdata_get(&found, kMirrorSwitchKey, process_pool);
    apr_shm_t* segment = static_cast<apr_shm_t*>(found);
    if (segment == nullptr) {
        apr_status_t status = apr_shm_create(&segment, sizeof(int), nullptr, process_pool);
        if (status != APR_SUCCESS) {
            vtl::Exception e(W16("gsoap_post_config: no shared memory for the mirror switch (status %i); "
                                 "each child process keeps a switch of its own"),
                             status);
            e.clear();
            return OK;
        }
        *static_cast<int*>(apr_shm_baseaddr_get(segment)) = 0;
        // The key is copied into the process pool: this module's text goes away at a restart.
        apr_pool_userdata_set(segment, kMirrorSwitchKey, apr_pool_cleanup_null, process_pool);
    }
    vtl::Exception::ShareMirrorErrorLog(static_cast<int*>(apr_shm_baseaddr_get(segment)));
    // Registered after the module was loaded, so it runs before httpd unloads it, and before the
    // segment goes when the server ends.
    apr_pool_cleanup_register(pconf, nullptr, stop_sharing_mirror_switch, apr_pool_cleanup_null);
    return OK;
}
