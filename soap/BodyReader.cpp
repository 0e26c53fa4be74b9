// The request body read from the input filters with a position kept between calls: the held brigade,
// the bucket reached in it and the bytes of that bucket already delivered. The body is copied once,
// from the buckets into the caller's buffer, and at most one brigade is held at a time.
#include "soap/BodyReader.h"

#include <cstring>

#include <http_protocol.h>
#include <util_filter.h>

#include <apr_errno.h>

#include "platform/vtlCore.h"
#include "text/BaseString.h"

namespace {

// Both pointers go back to null together: the bucket lies in the destroyed brigade, and a null
// brigade is what makes read_client_block fetch the next one. The offset is left alone, as
// apr_brigade_flatten_ex sets it to 0 on reaching a brigade's end.
void release(apr_bucket_brigade** pBucketBrigade, apr_bucket** pBucket)
{
    apr_brigade_destroy(*pBucketBrigade);
    *pBucketBrigade = nullptr;
    *pBucket = nullptr;
}

}  // namespace

long ap_get_client_block_ex(request_rec* r, apr_bucket_brigade** pBucketBrigade, apr_bucket** pBucket,
                            apr_size_t* pOffset, char* buffer, apr_size_t size)
{
    BodyReadFailure failure{nullptr, APR_SUCCESS};
    // The failure is filled in only when the result is -1; the exception for a null pointer
    // argument passes through without the warning.
    long result = read_client_block(r, pBucketBrigade, pBucket, pOffset, buffer, size, &failure);
    if (result < 0)
        warn_body_read_failure(r, failure);
    return result;
}

// A missing call name, connection, client address or path is logged as empty text.
void warn_body_read_failure(const request_rec* r, const BodyReadFailure& failure)
{
    char reason[256];
    apr_strerror(failure.status, reason, sizeof reason);
    const conn_rec* c = r->connection;
    vtl::Exception::warn(W16("ap_get_client_block_ex: %ls failed, result = %i (%ls), client %ls, path %ls"),
                         vtl::WideString(failure.call != nullptr ? failure.call : "").c_str(),
                         static_cast<int>(failure.status), vtl::WideString(reason).c_str(),
                         vtl::WideString(c != nullptr && c->client_ip != nullptr ? c->client_ip : "").c_str(),
                         vtl::WideString(r->uri != nullptr ? r->uri : "").c_str());
}

// The position lives in the caller's three variables: they start as null, null and 0, and the same
// ones go into each further call for this body.
long read_client_block(request_rec* r, apr_bucket_brigade** pBucketBrigade, apr_bucket** pBucket, apr_size_t* pOffset,
                       char* buffer, apr_size_t size, BodyReadFailure* failure)
{
    if (pBucketBrigade == nullptr || pBucket == nullptr)
        throw vtl::Exception(W16("ap_get_client_block_ex: pBucketBrigade or pBucket is NULL"));
    // Here remaining is an end mark, not a countdown: it changes only once the end-of-stream
    // bucket is reached. A chunked body can have 0 with data still to come, so its end is marked
    // by -1.
    if (r->remaining < 0 || (!r->read_chunked && r->remaining == 0))
        return 0;

    for (;;) {
        bool fetched = false;
        if (*pBucketBrigade == nullptr) {
            apr_bucket_brigade* brigade = apr_brigade_create(r->pool, r->connection->bucket_alloc);
            if (brigade == nullptr) {
                *failure = {"apr_brigade_create", APR_ENOMEM};
                r->connection->keepalive = AP_CONN_CLOSE;
                return -1;
            }
            // The caller's pointer takes the brigade only after this succeeds, so a failed fetch
            // leaves it null.
            apr_status_t status = ap_get_brigade(r->input_filters, brigade, AP_MODE_READBYTES, APR_BLOCK_READ,
                                                 static_cast<apr_off_t>(size));
            if (status != APR_SUCCESS) {
                *failure = {"ap_get_brigade", status};
                // Part of the body may still be unread, and on a connection kept open those bytes
                // would be taken for the next request.
                r->connection->keepalive = AP_CONN_CLOSE;
                apr_brigade_destroy(brigade);
                return -1;
            }
            *pBucketBrigade = brigade;
            *pBucket = nullptr;
            // Limits the loop to two passes: a retry starts with no brigade and so fetches one,
            // and a brigade fetched in this call is never retried.
            fetched = true;
        }

        apr_size_t length = size;
        apr_status_t status = apr_brigade_flatten_ex(*pBucketBrigade, pBucket, pOffset, buffer, &length);
        if (status != APR_SUCCESS) {
            *failure = {"apr_bucket_read", status};
            release(pBucketBrigade, pBucket);
            return -1;
        }

        apr_bucket_brigade* brigade = *pBucketBrigade;
        if (*pBucket == APR_BRIGADE_SENTINEL(brigade)) {
            // Tested before release destroys the brigade. When the data fill the buffer exactly,
            // the end-of-stream bucket is still ahead; the next call finds it and returns 0.
            const bool end_of_stream = !APR_BRIGADE_EMPTY(brigade) && APR_BUCKET_IS_EOS(APR_BRIGADE_LAST(brigade));
            if (end_of_stream)
                r->remaining = r->read_chunked ? -1 : 0;
            release(pBucketBrigade, pBucket);
            // A held brigade that the previous call emptied exactly says nothing about the end of
            // the body: unless it ended the stream, the body goes on in the next brigade.
            if (length == 0 && !end_of_stream && !fetched)
                continue;
        }
        r->read_length += static_cast<apr_off_t>(length);
        return static_cast<long>(length);
    }
}

// Resumes *pOffset bytes into *pBucket (null: the first bucket). *length is the room on entry and
// the count on success; a read error leaves it unchanged, so it is no count then. With one bucket
// of 100 bytes and room for 60, the first call leaves offset 60, and the second copies 40 and ends
// at the sentinel with offset 0.
apr_status_t apr_brigade_flatten_ex(apr_bucket_brigade* brigade, apr_bucket** pBucket, apr_size_t* pOffset,
                                    char* buffer, apr_size_t* length)
{
    if (pBucket == nullptr)
        throw vtl::Exception(W16("apr_brigade_flatten_ex: pBucket is NULL"));
    const apr_size_t room = *length;
    apr_size_t copied = 0;
    apr_bucket* bucket = *pBucket != nullptr ? *pBucket : APR_BRIGADE_FIRST(brigade);

    while (bucket != APR_BRIGADE_SENTINEL(brigade)) {
        const char* data = nullptr;
        apr_size_t available = 0;
        // Comes before APR_BUCKET_NEXT because reading some bucket types, such as files, can split
        // the bucket and insert the rest behind it.
        apr_status_t status = apr_bucket_read(bucket, &data, &available, APR_BLOCK_READ);
        if (status != APR_SUCCESS)
            return status;  // the caller reports it, once, with the request it belongs to
        // Passes over buckets without data, such as end-of-stream, and one that the previous call
        // used up exactly: 100 bytes into room for 100 leave offset 100 on the same bucket.
        if (*pOffset >= available) {
            *pOffset = 0;
            bucket = APR_BUCKET_NEXT(bucket);
            continue;
        }
        apr_size_t left = available - *pOffset;
        apr_size_t part = left < room - copied ? left : room - copied;
        memcpy(buffer + copied, data + *pOffset, part);
        copied += part;
        if (copied == room) {
            *pOffset += part;
            *pBucket = bucket;
            *length = copied;
            return APR_SUCCESS;
        }
        *pOffset = 0;
        bucket = APR_BUCKET_NEXT(bucket);
    }
    *pBucket = APR_BRIGADE_SENTINEL(brigade);
    *length = copied;
    return APR_SUCCESS;
}
