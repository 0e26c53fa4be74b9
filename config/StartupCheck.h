// The configured service libraries tried once at start-up, so that a path that cannot be loaded is
// reported by `apachectl configtest` and in the error log before any request needs it.
#pragma once

#include <apr_pools.h>
#include <httpd.h>

// Notes a SOAPLibrary path while the configuration is read (kept in the configuration pool).
void startup_check_note_library(apr_pool_t* pconf, const char* path);

extern "C" {
// post_config (the real start, not httpd's first dry pass) and test_config (configtest) hooks.
int gsoap_check_libraries_at_start(apr_pool_t* pconf, apr_pool_t* plog, apr_pool_t* ptemp, server_rec* s);
void gsoap_check_libraries_at_test(apr_pool_t* pconf, server_rec* s);
}
