// The request body read from httpd's input filters with a position kept between calls.
#pragma once

#include <apr_buckets.h>
#include <httpd.h>

// What made a body read fail: the call that failed and its status.
struct BodyReadFailure {
    const char* call;
    apr_status_t status;
};

// The request body read with a position kept between calls (a count, 0, or -1); a failure is
// logged once, with the client's address and the path.
long ap_get_client_block_ex(request_rec* r, apr_bucket_brigade** pBucketBrigade, apr_bucket** pBucket,
                            apr_size_t* pOffset, char* buffer, apr_size_t size);
// The same without the log line: on -1, failure says what failed, for the caller to report.
long read_client_block(request_rec* r, apr_bucket_brigade** pBucketBrigade, apr_bucket** pBucket, apr_size_t* pOffset,
                       char* buffer, apr_size_t size, BodyReadFailure* failure);
// The one warning of a failed body read: the call, the status with httpd's text, client and path.
void warn_body_read_failure(const request_rec* r, const BodyReadFailure& failure);
apr_status_t apr_brigade_flatten_ex(apr_bucket_brigade* brigade, apr_bucket** pBucket, apr_size_t* pOffset,
                                    char* buffer, apr_size_t* length);
