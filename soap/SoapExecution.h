// One POST run through the bound service library, with gSOAP's transport on httpd's request I/O.
#pragma once

#include <apr_buckets.h>
#include <httpd.h>

#include "apache2gsoap/service.h"

struct LibraryList;
struct RequestBounds;
struct SoapLimits;

// The per-request record the context's user field points to.
struct RequestBinding {
    request_rec* request;
    int headers_fed;    // true from the first frecv on
    int headers_given;  // the headers have gone to gSOAP's header parser
    int body_started;   // a receive has handed gSOAP body bytes
    int (*previous_fparse)(struct soap*);
    int (*previous_fpreparefinalrecv)(struct soap*);     // the library's, called after the module's
    RequestBounds* bounds;                               // the exchange's bounds; null: unbounded
    const char* library;                                 // the library whose slots serve, for the counters; null: none
    apache_register_soap_plugins_fn register_plugins;    // that library's plugin entry point; null: none
    apache_configure_soap_context_fn configure_context;  // its settings of main(); null: none
};

extern struct Namespace service_namespaces[];

// True when a service library has filled the interface's soap_init: only then is a POST run through it.
inline bool serves_soap(const ServiceInterface* service_interface)
{
    return service_interface != nullptr && service_interface->soap_init != nullptr;
}

// A POST under a section with these libraries and limits: the context block leased for it, the
// binding and the exchange's bounds made, and the exchange run. A section without a service library
// gets neither block nor bounds: such a POST is declined once its body is set up.
int serve_soap_post(request_rec* r, const LibraryList& libraries, const SoapLimits& limits);

// context may be null when serves_soap is false for the interface: such a POST is declined before the block
// would be used.
int execute_soap_request(request_rec* r, SoapContextBlock* context, RequestBinding* binding,
                         const ServiceInterface* service_interface);
void install_soap_callbacks(request_rec* r, RequestBinding* binding, SoapContextBlock* context);

extern "C" {
int fposthdr(struct soap* soap, const char* name, const char* value);
int fsend(struct soap* soap, const char* data, size_t length);
int fparse(struct soap* soap);
size_t frecv(struct soap* soap, char* buffer, size_t size);
int fpreparefinalrecv(struct soap* soap);
int feed_request_header(void* context, const char* name, const char* value);
}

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
