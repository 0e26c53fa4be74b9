// The service URL families: which options a path asks for, and the address of the WSDL generator
// that answers for it.
#include "frame/ExceptionGuard.h"
#include "platform/vtlCore.h"
#include "text/BaseString.h"
#include "text/TextFunctions.h"
#include "wsdl/PublicAddress.h"
#include "wsdl/WsdlDelegation.h"

using vtl::NarrowString;
using vtl::WideString;

namespace {

const wchar16* const kModuleName = W16("Apache2GSoapModule");

}  // namespace

const wchar16* ParseSyncSegment(NarrowString& path, uint32_t& position)
{
    const char* at = path.c_str() + position;
    if (vtl::equalsNoCaseN(at, "sync/", 5)) {
        position += 5;
        return W16("true");
    }
    if (vtl::equalsNoCaseN(at, "async/", 6))
        position += 6;
    return W16("false");
}

WsdlRequestPlan plan_wsdl_request(WsdlFamily family, NarrowString& path, uint32_t prefixLength)
{
    uint32_t position = prefixLength;
    if (position > path.length())
        position = path.length();
    WsdlRequestPlan plan{nullptr, W16("doc-lit"), NarrowString(), false, false};
    switch (family) {
    case WsdlFamily::ServiceM:
    case WsdlFamily::Service:
        plan.sync = ParseSyncSegment(path, position);
        plan.protocolList = family == WsdlFamily::ServiceM;
        break;
    case WsdlFamily::XServiceM:
    case WsdlFamily::XService:
        ParseSyncSegment(path, position);  // only moves past the segment
        plan.sync = W16("true");
        plan.protocolList = family == WsdlFamily::XServiceM;
        plan.wsSecurity = true;
        break;
    case WsdlFamily::Protocol: plan.style = W16("rpc-enc"); break;
    }
    plan.serviceName.assign(path.c_str() + position);
    return plan;
}

void serve_wsdl_request(WsdlFamily family, NarrowString& path, uint32_t prefixLength, request_rec* r)
{
    WsdlRequestPlan plan = plan_wsdl_request(family, path, prefixLength);
    Apache2GSoapModule::CreateDelegateURL(plan.sync, plan.style, r, plan.serviceName.c_str(), plan.protocolList,
                                          plan.wsSecurity);
}

void Apache2GSoapModule::ConvertServiceName(WideString& convertedName, const char* serviceName)
{
    pass_exceptions_on(kModuleName, W16("ConvertServiceName"), [&] {
        vtl::util::ConvertUTF8toString(convertedName, serviceName);
        convertedName.replaceAll(W16("("), W16("%28"));
        convertedName.replaceAll(W16(")"), W16("%29"));
    });
}

namespace {

// http[s]://host:port/wsdl/protocol?style= of the generator that answers r.
WideString generator_query_start(request_rec* r)
{
    WsdlFetchTarget target = wsdl_fetch_target(r);
    WideString address(target.tls ? W16("https://") : W16("http://"));
    address.append(target.urlHost.c_str());
    address.append(":");
    if (target.connectPort != 0) {
        char port[12];
        vtl::formatInteger(static_cast<int32_t>(target.connectPort), port);
        address.append(port);
    }
    address.append(W16("/wsdl/protocol?style="));
    return address;
}

}  // namespace

WideString compose_delegate_url(const wchar16* sync, const wchar16* style, request_rec* r,
                                const WideString& convertedName, bool protocolList, bool wsSecurity)
{
    WideString address = generator_query_start(r);
    address.append(style);
    if (sync != nullptr) {
        address.append(W16("&sync="));
        address.append(sync);
    }
    if (wsSecurity)
        address.append(W16("&wsse=true"));
    address.append(W16("&protocol"));
    if (protocolList)
        address.append(W16("s"));
    address.append(W16("="));
    WideString encoded = vtl::util::urlEncode(convertedName, true);
    address.append(encoded);
    return address;
}

void Apache2GSoapModule::CreateDelegateURL(const wchar16* sync, const wchar16* style, request_rec* r,
                                           const char* serviceName, bool protocolList, bool wsSecurity)
{
    pass_exceptions_on(kModuleName, W16("CreateDelegateURL"), [&] {
        WideString convertedName;
        ConvertServiceName(convertedName, serviceName);
        WideString address = compose_delegate_url(sync, style, r, convertedName, protocolList, wsSecurity);
        RetrieveWSDLDefinition(address, r, serviceName);
    });
}

bool endpoint_path_is_plain(const char* path)
{
    if (path == nullptr || *path != '/')
        return false;
    for (const char* c = path; *c != '\0'; ++c) {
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
        if (!relay_endpoint_wsdl(compose_endpoint_delegate_url(r, path), r, path))
            result = HTTP_NOT_FOUND;
    });
    return result;
}
