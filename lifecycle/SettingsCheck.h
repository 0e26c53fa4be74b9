// The installation settings the module uses, checked once when httpd has read its configuration.
#pragma once

#include <apr_pools.h>
#include <httpd.h>

// Run from the post_config hook: skips the first of the two reads of the configuration at start-up
// and ends every exception.
void check_settings_at_start_up(server_rec* server);

// Logs one line for each setting whose value cannot be used as it is written: the value and what is
// used instead. Returns the number of lines.
int report_unusable_settings();
