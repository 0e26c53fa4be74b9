// Per child process: the Ventrel services set up before the child serves and torn down after.
#pragma once

#include <apr_pools.h>
#include <httpd.h>

extern "C" {
void gsoap_init(apr_pool_t* pool, server_rec* server);
apr_status_t gsoap_shutdown(void* data);
}

// What the module's static destructor does at process exit: lets go of a database hold that
// gsoap_shutdown did not release.
void gsoap_release_at_exit();

// The process-wide state, for the operator's diagnostics and the tests.
bool gsoap_holds_component_db();
bool gsoap_holds_client_mutex();
