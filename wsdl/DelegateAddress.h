// WSDL requests on the service URL families and endpoints: the generator's address for each.
#pragma once

#include <cstdint>

#include <httpd.h>

#include "text/BaseString.h"

// Advances position past a leading "sync/" or "async/" (A-Z folded); "true" after "sync/", else "false".
const wchar16* ParseSyncSegment(vtl::NarrowString& path, uint32_t& position);

namespace Apache2GSoapModule {
void ConvertServiceName(vtl::WideString& converted_name, const char* service_name);
void CreateDelegateURL(const wchar16* sync, const wchar16* style, request_rec* r, const char* service_name,
                       bool protocol_list, bool ws_security);
}  // namespace Apache2GSoapModule

// Composes the delegate address of CreateDelegateURL without fetching it: https:// when the request
// came over TLS, the request's host name (which only picks the virtual host: the fetch connects to
// the connection's local end, see PublicAddress.h) and the connection's local port.
vtl::WideString compose_delegate_url(const wchar16* sync, const wchar16* style, request_rec* r,
                                     const vtl::WideString& converted_name, bool protocol_list, bool ws_security);

// The generator's address for the WSDL of the service served at path, as /corvane/service/<Name>?wsdl
// asks for it by name (doc-lit, sync=false); the origin as compose_delegate_url makes it.
vtl::WideString compose_endpoint_delegate_url(request_rec* r, const char* path);

// True when path can be handed to the generator: printable ASCII without blanks, as httpd passes a
// request's path on (escapes undecoded).
bool endpoint_path_is_plain(const char* path);

// GET <path>?wsdl under a section with a service library: relays the WSDL of the service the
// generator serves at that path. OK when answered, HTTP_NOT_FOUND (nothing sent) when the generator
// serves none there, DECLINED for a path that cannot name one.
int serve_endpoint_wsdl_request(request_rec* r);

// The five families, as the router hands them over (path copy and the family's prefix length).
enum class WsdlFamily { ServiceM, Service, XServiceM, XService, Protocol };

// What one family's step hands to CreateDelegateURL for a path.
struct WsdlRequestPlan {
    const wchar16* sync;  // null: no sync parameter
    const wchar16* style;
    vtl::NarrowString service_name;
    bool protocol_list;
    bool ws_security;
};
WsdlRequestPlan plan_wsdl_request(WsdlFamily family, vtl::NarrowString& path, uint32_t prefix_length);

void serve_wsdl_request(WsdlFamily family, vtl::NarrowString& path, uint32_t prefix_length, request_rec* r);
