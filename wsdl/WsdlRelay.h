// Relaying a fetched WSDL document into the response, piece by piece. The file calls go through a
// record of function pointers, so that the same loop runs on vcFile in the module and on a scripted
// file in the tests.
#pragma once

#include <httpd.h>

#include "text/BaseString.h"

struct vcWebTarget;

// The file calls the relay makes on the document it reads (vcFile's Open, AtEOF, ReadString and
// Close); the file is opaque to the relay.
struct DocumentCalls {
    void* (*create)();            // a new vcFile
    void (*destroy)(void* file);  // deletes it
    bool (*open)(void* file, const wchar16* path, int mode, int encoding, bool flag, const vcWebTarget* target);
    bool (*at_eof)(void* file);
    void (*read_string)(void* file, char* buffer, int capacity, int& count);
    void (*close)(void* file);
};

// The calls RetrieveWSDLDefinition makes.
extern const DocumentCalls kVcFileDocumentCalls;

// RetrieveWSDLDefinition with the given calls; target says how the address is reached (null: as
// its host and port say). With not_found, a generator that answered 404 (the target's answeredStatus)
// sets it and nothing is sent, so that the caller answers 404 itself.
void relay_wsdl_document(const vtl::WideString& address, request_rec* r, const char* service_name,
                         const DocumentCalls& calls, const vcWebTarget* target = nullptr, bool* not_found = nullptr);

// Fetches the document at address and relays it as the response; failures become the message page.
void RetrieveWSDLDefinition(const vtl::WideString& address, request_rec* r, const char* service_name);

// As RetrieveWSDLDefinition, for the WSDL of the service at path; false (nothing sent) when the
// generator serves no service there.
bool relay_endpoint_wsdl(const vtl::WideString& address, request_rec* r, const char* path);
