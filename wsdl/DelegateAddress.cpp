// The service URL families: which options a path asks for, and the address of the WSDL generator
// that answers for it.
#include "wsdl/DelegateAddress.h"

#include "frame/ExceptionGuard.h"
#include "platform/vtlCore.h"
#include "text/BaseString.h"
#include "text/TextFunctions.h"
#include "wsdl/PublicAddress.h"
#include "wsdl/WsdlRelay.h"

using vtl::NarrowString;
using vtl::WideString;

namespace {

// Turns a WSDL request into a query address for the local generator and hands that address to the
// relay, which answers the client. Requests by service name go from a plan (sync, style, name,
// flags) through CreateDelegateURL, which converts the name, composes the address and fetches it.
// Requests by endpoint path skip the plan and send the checked path instead of a name. Both routes
// share the same address beginning, which stops right after "style=".
const wchar16* const kModuleName = W16("Apache2GSoapModule");

}  // namespace

const wchar16* ParseSyncSegment(NarrowString& path, uint32_t& position)
{
    // The slash is part of both matches, so a service called "syncFoo" keeps its whole name.
    // Without either segment the position stays put and the answer is "false", the same as for
    // "async/".
    const char* at = path.c_str() + position;
    if (vtl::equalsNoCaseN(at, "sync/", 5)) {
        position += 5;
        return W16("true");
    }
    if (vtl::equalsNoCaseN(at, "async/", 6))
        position += 6;
    return W16("false");
}

WsdlRequestPlan plan_wsdl_request(WsdlFamily family, NarrowString& path, uint32_t prefix_length)
{
    uint32_t position = prefix_length;
    // A prefix longer than the path would put the reads below past the string's end; clamped, it
    // gives an empty service name.
    if (position > path.length())
        position = path.length();
    WsdlRequestPlan plan{nullptr, W16("doc-lit"), NarrowString(), false, false};
    switch (family) {
    case WsdlFamily::ServiceM:
    case WsdlFamily::Service:
        plan.sync = ParseSyncSegment(path, position);
        plan.protocol_list = family == WsdlFamily::ServiceM;
        break;
    case WsdlFamily::XServiceM:
    case WsdlFamily::XService:
        // For example, "/x/async/Foo" with prefix length 3 moves position from 3 to 9: the name is
        // "Foo", yet sync is "true".
        ParseSyncSegment(path, position);  // only moves past the segment
        plan.sync = W16("true");
        plan.protocol_list = family == WsdlFamily::XServiceM;
        plan.ws_security = true;
        break;
    // sync stays null and no segment is parsed, so a leading "sync/" remains in the service name.
    case WsdlFamily::Protocol: plan.style = W16("rpc-enc"); break;
    }
    plan.service_name.assign(path.c_str() + position);
    return plan;
}

void serve_wsdl_request(WsdlFamily family, NarrowString& path, uint32_t prefix_length, request_rec* r)
{
    WsdlRequestPlan plan = plan_wsdl_request(family, path, prefix_length);
    Apache2GSoapModule::CreateDelegateURL(plan.sync, plan.style, r, plan.service_name.c_str(), plan.protocol_list,
                                          plan.ws_security);
}

void Apache2GSoapModule::ConvertServiceName(WideString& converted_name, const char* service_name)
{
    pass_exceptions_on(kModuleName, W16("ConvertServiceName"), [&] {
        vtl::util::ConvertUTF8toString(converted_name, service_name);
        converted_name.replaceAll(W16("("), W16("%28"));
        converted_name.replaceAll(W16(")"), W16("%29"));
    });
}

namespace {

// http[s]://host:port/wsdl/protocol?style= of the generator that answers r.
WideString generator_query_start(request_rec* r)
{
    // The result ends in "style=", so a caller must append the style value before any further
    // parameter. url_host already has brackets around an IPv6 literal, which keeps the port's
    // colon unambiguous.
    WsdlFetchTarget target = wsdl_fetch_target(r);
    WideString address(target.tls ? W16("https://") : W16("http://"));
    address.append(target.url_host.c_str());
    address.append(":");
    if (target.connect_port != 0) {
        // Twelve bytes hold the longest int32_t, "-2147483648", and its terminator.
        char port[12];
        vtl::formatInteger(static_cast<int32_t>(target.connect_port), port);
        address.append(port);
    }
    address.append(W16("/wsdl/protocol?style="));
    return address;
}

}  // namespace

WideString compose_delegate_url(const wchar16* sync, const wchar16* style, request_rec* r,
                                const WideString& converted_name, bool protocol_list, bool ws_security)
{
    WideString address = generator_query_start(r);
    address.append(style);
    if (sync != nullptr) {
        address.append(W16("&sync="));
        address.append(sync);
    }
    if (ws_security)
        address.append(W16("&wsse=true"));
    // The parameter is "protocol" or "protocols". With sync "true", style "doc-lit" and both flags
    // set, the query reads style=doc-lit&sync=true&wsse=true&protocols=<name>.
    address.append(W16("&protocol"));
    if (protocol_list)
        address.append(W16("s"));
    address.append(W16("="));
    WideString encoded = vtl::util::urlEncode(converted_name, true);
    address.append(encoded);
    return address;
}

void Apache2GSoapModule::CreateDelegateURL(const wchar16* sync, const wchar16* style, request_rec* r,
                                           const char* service_name, bool protocol_list, bool ws_security)
{
    pass_exceptions_on(kModuleName, W16("CreateDelegateURL"), [&] {
        WideString converted_name;
        ConvertServiceName(converted_name, service_name);
        WideString address = compose_delegate_url(sync, style, r, converted_name, protocol_list, ws_security);
        // The address carries the converted name; the name as requested goes along for the failure
        // message.
        RetrieveWSDLDefinition(address, r, service_name);
    });
}

bool endpoint_path_is_plain(const char* path)
{
    if (path == nullptr || *path != '/')
        return false;
    for (const char* c = path; *c != '\0'; ++c) {
        // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it
        // is unsigned, the second catches them, along with DEL.
        if (*c <= ' ' || *c >= 0x7f)
            return false;
    }
    return true;
}

WideString compose_endpoint_delegate_url(request_rec* r, const char* path)
{
    WideString address = generator_query_start(r);
    address.append(W16("doc-lit&sync=false&path="));
    WideString encoded = vtl::util::urlEncode(WideString(path), false);
    address.append(encoded);
    return address;
}

int serve_endpoint_wsdl_request(request_rec* r)
{
    const char* path = r->parsed_uri.path;
    if (!endpoint_path_is_plain(path))
        return DECLINED;
    int result = OK;
    pass_exceptions_on(kModuleName, W16("serve_endpoint_wsdl_request"), [&] {
        // Only a 404 from the generator gives false here. Other retrieval failures have already
        // sent a message page, so the result stays OK and httpd adds no error page of its own.
        if (!relay_endpoint_wsdl(compose_endpoint_delegate_url(r, path), r, path))
            result = HTTP_NOT_FOUND;
    });
    return result;
}
