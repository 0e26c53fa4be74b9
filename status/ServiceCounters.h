// Counters of the SOAP exchanges per service library, summed over every child process of the server
// in one shared memory segment, and their rows on mod_status's /server-status page.
#pragma once

#include <httpd.h>

#include "apache2gsoap/service.h"
#include "status/CounterTable.h"

// Registers the hooks of the counters: the segment made before the children start (post_config), each
// exchange counted when its request ends (log_transaction), and the rows of mod_status's page.
void gsoap_register_status_hooks();

// Marks r as a SOAP exchange of the service library that r's section binds; it is counted as its
// request ends.
void count_soap_exchange(request_rec* r);
// Runs serve on the context, noting for r how long it ran and the gSOAP error it left.
void timed_soap_serve(request_rec* r, ServiceSlot serve, SoapContextBlock* context);

// The table the hooks use (null before the segment is set up, as in processes outside httpd).
CounterTable* counter_table();
void set_counter_table(CounterTable* table);
