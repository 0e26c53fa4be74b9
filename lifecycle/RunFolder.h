// The folders the children write at start, made in httpd's parent for httpd's User.
#pragma once

#include <apr_pools.h>
#include <httpd.h>

extern "C" {
int gsoap_prepare_run_folder(apr_pool_t* pconf, apr_pool_t* plog, apr_pool_t* ptemp, server_rec* server);
}
