// Response writes and file reads that several routes share.
#pragma once

#include <cstddef>
#include <string>

#include <httpd.h>

#include "text/BaseString.h"

// Writes length bytes to the response in parts that fit ap_rwrite's int count, and stops at the
// first part that does not go out whole. True when every byte went; otherwise refused, when given,
// gets what ap_rwrite answered for that part.
bool write_response_bytes(request_rec* r, const char* data, size_t length, int* refused = nullptr);

// Sends length bytes and a flush down the request's output filters in one brigade, as ap_rwrite
// followed by ap_rflush would send them, without ap_rwrite's buffering filter in between (the bytes go
// as a transient bucket: a filter that keeps them sets them aside). The status of the pass.
apr_status_t send_response_bytes_flushed(request_rec* r, const char* data, size_t length);

// The whole file into bytes when vcFile can open it (mode 1); otherwise the message page shows
// missing followed by the path, and the answer is false.
bool read_file_or_show_missing(request_rec* r, const vtl::WideString& path, const char* missing, std::string& bytes);

// The whole file as bytes, zero bytes included, read through vcFile (mode 1, bytes) 1023 bytes at a
// time; empty when the file gives nothing.
std::string read_file_bytes(const wchar16* path);
