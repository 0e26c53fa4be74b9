// Counters of the SOAP exchanges per service library, summed over every child process of the server
// in one shared memory segment, and their rows on mod_status's /server-status page. The SOAP
// execution notes each exchange (status/Exchange.h); these hooks count it and show the table.
#pragma once

// Registers the hooks of the counters: the segment made before the children start (post_config), each
// exchange counted when its request ends (log_transaction), and the rows of mod_status's page.
void gsoap_register_status_hooks();
