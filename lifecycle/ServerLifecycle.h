// Once per server, in httpd's parent before the children start: what every child of one server shares.
#pragma once

#include <apr_pools.h>
#include <httpd.h>

extern "C" {
int gsoap_post_config(apr_pool_t* pconf, apr_pool_t* plog, apr_pool_t* ptemp, server_rec* server);
}
