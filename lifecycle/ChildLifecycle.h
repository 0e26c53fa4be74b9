// Per child process: the Ventrel services set up before the child serves and torn down after.
#pragma once

#include <apr_pools.h>
#include <httpd.h>

extern "C" {
void gsoap_init(apr_pool_t* pool, server_rec* server);
apr_status_t gsoap_shutdown(void* data);
}
