// The installation settings the module uses, checked once when httpd has read its configuration.
#pragma once

#include <apr_pools.h>
#include <httpd.h>

extern "C" {
int gsoap_check_settings(apr_pool_t* pconf, apr_pool_t* plog, apr_pool_t* ptemp, server_rec* server);
}

// Logs one line for each setting whose value cannot be used as it is written: the value and what is
// used instead. Returns the number of lines.
int report_unusable_settings();
