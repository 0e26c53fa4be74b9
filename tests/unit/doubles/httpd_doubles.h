// Small doubles of httpd's own functions for unit tests of code that runs inside httpd. APR is real;
// each FakeRequest is a request_rec with its connection, server, tables and pool, and records what the
// code under test writes, as httpd's output would carry it.
#pragma once

#include <deque>
#include <string>

#include <apr_buckets.h>
#include <apr_pools.h>
#include <httpd.h>
#include <http_config.h>
#include <util_filter.h>

namespace doubles {

// One step of scripted request input: ap_get_brigade hands over data (at most the bytes asked for,
// the rest stays for the next call), data followed by end-of-stream, or fails with a status.
// UnreadableBucket hands over a bucket whose apr_bucket_read fails with the step's status.
struct InputStep {
    enum Kind { Data, DataThenEos, Eos, Fail, MetadataThenData, UnreadableBucket } kind;
    std::string data;
    apr_status_t status;
};

struct FakeRequest {
    FakeRequest(const char* method = "GET", const char* path = "/", const char* query = nullptr);
    ~FakeRequest();
    FakeRequest(const FakeRequest&) = delete;
    FakeRequest& operator=(const FakeRequest&) = delete;

    request_rec* operator->() { return &request; }
    void header(const char* name, const char* value);

    apr_pool_t* pool;
    request_rec request;
    conn_rec connection;
    server_rec server;
    ap_filter_t input_filter;
    ap_filter_t output_filter;  // ap_pass_brigade's: the output filters as one

    // What went out.
    std::string output;
    int flushes = 0;
    int flush_result = 0;  // what ap_rflush returns (and a pass down the output filters, when not 0: a failure)
    // Body set-up and input.
    int setup_client_block_result = 0;  // OK
    int should_client_block_result = 1;
    std::deque<InputStep> input;
    int get_brigade_calls = 0;
    apr_port_t server_port = 80;
};

// A data bucket of 16 bytes whose apr_bucket_read fails with status.
apr_bucket* unreadable_bucket_create(apr_bucket_alloc_t* list, apr_status_t status);

// The FakeRequest behind a request_rec made by it (null for any other).
FakeRequest* fake(const request_rec* r);

// Hooks registered through ap_hook_child_init and ap_hook_handler, in order.
struct HookRecord {
    const char* kind;
    void* function;
    int order;
};
extern std::deque<HookRecord> registered_hooks;

}  // namespace doubles
