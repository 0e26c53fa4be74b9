// The one HTML page of every human-readable answer, shared by the router and the subsystems' routes.
#pragma once

#include <httpd.h>

#include "text/BaseString.h"

// One row of the page's header list, "name: value<br>" escaped; Authorization, Proxy-Authorization
// and Cookie (any case) show kMaskedHeaderValue in place of their values.
extern "C" int write_header_row(void* r, const char* name, const char* value);
extern const char kMaskedHeaderValue[];

// The one HTML page of every human-readable answer; message is escaped.
void send_message_page(request_rec* r, const char* message);
// The text with & < > " replaced by their character entities, made in pool.
const char* html_escape(apr_pool_t* pool, const char* text);
// The greeting of a service path: "Hello from the <path> service at <host>:<port>" on the message page.
void send_greeting_page(request_rec* r, vtl::NarrowString& path);
