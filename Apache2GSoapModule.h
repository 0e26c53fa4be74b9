// The module frame: record, hooks, handler guard, router and administrative routes.
#pragma once

#include <httpd.h>
#include <http_config.h>

extern "C" {
extern module apache2gsoapmodule;

int gsoap_handler(request_rec* r);
void gsoap_register_hooks(apr_pool_t* pool);
}

int gsoap_dispatch(request_rec* r);

// The administrative operations, under the module's name as their reports give it.
namespace Apache2GSoapModule {
void ToggleMirrorErrorLog(request_rec* r);
void DeleteMirrorErrorLog(request_rec* r);
void ViewMirrorErrorLog(request_rec* r);
void SpawnDaemonRequest(request_rec* r);
}  // namespace Apache2GSoapModule
