// The request headers gSOAP needs, from httpd's table: fed to its header parser for a POST, or written
// out as HTTP for gSOAP's own parser, which reads them before the body for a method beside POST.
#pragma once

#include <cstddef>

#include <httpd.h>

struct soap;

// The request line of r and the headers gSOAP is fed (those of a POST, with Transfer-Encoding and the
// CORS request headers), as HTTP writes them, ending with the empty line; made in r's pool.
const char* gsoap_request_head(request_rec* r, size_t* length);

extern "C" {
int fparse(struct soap* soap);
int feed_request_header(void* context, const char* name, const char* value);
}
