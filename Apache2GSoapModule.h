// The module frame: record, hooks, handler guard, router, message pages and administrative routes.
#pragma once

#include <httpd.h>
#include <http_config.h>

extern "C" {
extern module apache2gsoapmodule;

int gsoap_handler(request_rec* r);
void gsoap_register_hooks(apr_pool_t* pool);
int write_header_row(void* r, const char* name, const char* value);
}

int gsoap_dispatch(request_rec* r);

// The one HTML page of every human-readable answer; message is escaped.
void send_message_page(request_rec* r, const char* message);
// The text with & < > " replaced by their character entities, made in pool.
const char* html_escape(apr_pool_t* pool, const char* text);

void ToggleMirrorErrorLog(request_rec* r);
void DeleteMirrorErrorLog(request_rec* r);
void ViewMirrorErrorLog(request_rec* r);
void SpawnDaemonRequest(request_rec* r);
