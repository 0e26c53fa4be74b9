// The request body handed to gSOAP's receive callback from httpd's input filters, within the
// exchange's bounds.
#pragma once

#include <cstddef>

struct soap;

extern "C" size_t frecv(struct soap* soap, char* buffer, size_t size);
