// The module frame: library entry point, module record, hook registration, the handler guard and the
// router that maps method, path and query to a route; the administrative routes for the mirror error
// log and the daemon spawn.
#include "Apache2GSoapModule.h"

#include <cstring>
#include <string>

#include <apr_strings.h>
#include <http_protocol.h>
#include <http_request.h>

#include "apache2gsoap/service.h"
#include "clientinstall/InstallScript.h"
#include "config/LibraryLoader.h"
#include "config/ModuleConfig.h"
#include "config/SoapMethods.h"
#include "config/StartupCheck.h"
#include "frame/ExceptionGuard.h"
#include "frame/MessagePage.h"
#include "frame/RequestIO.h"
#include "lifecycle/ChildLifecycle.h"
#include "lifecycle/RunFolder.h"
#include "lifecycle/ServerLifecycle.h"
#include "platform/vcbase.h"
#include "platform/vccore.h"
#include "platform/vtlCore.h"
#include "platform/win32.h"
#include "soap/SoapExecution.h"
#include "status/Exchange.h"
#include "status/ServiceCounters.h"
#include "text/BaseString.h"
#include "text/TextFunctions.h"
#include "wsdl/DelegateAddress.h"

using vtl::NarrowString;
using vtl::WideString;

// ---------------------------------------------------------------------------------------------------
// Library entry point

extern "C" BOOL DllMain(HINSTANCE, DWORD, void*)
{
    SetEnvironmentVariableW(W16("PERL5LIB"), nullptr);
    return TRUE;
}

// Linux has no DllMain: the loader's constructor and destructor stand for process attach and detach.
__attribute__((constructor)) static void module_library_attach()
{
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
}

__attribute__((destructor)) static void module_library_detach()
{
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
}

// ---------------------------------------------------------------------------------------------------
// Module record

extern "C" {
__attribute__((visibility("default"))) module AP_MODULE_DECLARE_DATA apache2gsoapmodule = {
    STANDARD20_MODULE_STUFF,
    gsoap_create_dir_config,
    gsoap_merge_dir_config,
    gsoap_create_server_config,
    gsoap_merge_server_config,
    gsoap_directives,
    gsoap_register_hooks,
    0,  // flags
};
}

extern "C" void gsoap_register_hooks(apr_pool_t*)
{
    ap_hook_child_init(gsoap_init, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_handler(gsoap_handler, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_post_config(gsoap_post_config, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_post_config(gsoap_prepare_run_folder, nullptr, nullptr, APR_HOOK_MIDDLE);
    gsoap_register_status_hooks();
    keep_exchange_notes_in(&apache2gsoapmodule);
    ap_hook_post_config(gsoap_check_libraries_at_start, nullptr, nullptr, APR_HOOK_MIDDLE);
    ap_hook_test_config(gsoap_check_libraries_at_test, nullptr, nullptr, APR_HOOK_MIDDLE);
}

// ---------------------------------------------------------------------------------------------------
// Router

namespace {

// A service URL family: its path prefix, the prefix's length and the family the WSDL step gets.
struct ServiceRoute {
    const char* prefix;
    uint32_t length;
    WsdlFamily family;
};

constexpr uint32_t length_of(const char* text)
{
    uint32_t n = 0;
    while (text[n] != '\0')
        ++n;
    return n;
}

constexpr ServiceRoute service_route(const char* prefix, WsdlFamily family)
{
    return {prefix, length_of(prefix), family};
}

// In this order: a longer prefix before the one it extends.
constexpr ServiceRoute kServiceRoutes[] = {
    service_route("/corvane/service/m/", WsdlFamily::ServiceM),
    service_route("/corvane/service/", WsdlFamily::Service),
    service_route("/corvane/xservice/m/", WsdlFamily::XServiceM),
    service_route("/corvane/xservice/", WsdlFamily::XService),
    service_route("/corvane/protocol", WsdlFamily::Protocol),
};

const char* const kGreetingPaths[] = {
    "/corvane/locator", "/corvane/sqlbuilder", "/corvane/xmldb", "/corvane/file", "/corvane/runner", "/corvane/log",
};

// A whole path and the operation that answers it.
struct PathRoute {
    const char* path;
    void (*serve)(request_rec* r);
    bool needs_argument;  // only with a query of more than four bytes (the spawn's "xxxxARG")
};

const PathRoute kPathRoutes[] = {
    {"/corvane/toggle_mirrorerrorlog", Apache2GSoapModule::ToggleMirrorErrorLog, false},
    {"/corvane/delete_mirrorerrorlog", Apache2GSoapModule::DeleteMirrorErrorLog, false},
    {"/corvane/view_mirrorerrorlog", Apache2GSoapModule::ViewMirrorErrorLog, false},
    {"/clientinstall/clientinstall.js", ServeClientInstallScript, false},
    {vcCorSvrProcess::SpawnDaemonRequest, Apache2GSoapModule::SpawnDaemonRequest, true},
};

bool starts_with(const char* path, const ServiceRoute& route)
{
    return path != nullptr && vtl::equalsNoCaseN(path, route.prefix, route.length);
}

bool equals(const char* path, const char* text)
{
    return path != nullptr && vtl::equalsNoCase(path, text);
}

// The whole-path route that path and query take; null for none.
const PathRoute* find_path_route(const char* path, const char* query)
{
    for (const PathRoute& route : kPathRoutes) {
        if (equals(path, route.path) && (!route.needs_argument || (query != nullptr && strlen(query) > 4)))
            return &route;
    }
    return nullptr;
}

bool is_wsdl_query(const char* query)
{
    return query != nullptr && vtl::equalsNoCase(query, "wsdl");
}

// True when GET <path>?wsdl asks the generator for the WSDL of the service at path: under a section
// that names a service library, on a path no other route takes.
bool is_endpoint_wsdl_query(const char* query, const ModuleConfig* config)
{
    return is_wsdl_query(query) && config != nullptr && names_service_library(config->libraries);
}

// What a request's path and query route to.
enum class RouteKind {
    None,          // no route of the router: declined
    Greeting,      // a greeting path
    ServiceUrl,    // a service URL family: its greeting, or its WSDL on ?wsdl
    WholePath,     // a whole-path route
    EndpointWsdl,  // GET <endpoint>?wsdl under a section that names a service library
};

struct Route {
    RouteKind kind;
    const ServiceRoute* service;  // for ServiceUrl
    const PathRoute* path;        // for WholePath
};

// The route that path and query take, looked up once per request: in this order, the first that
// matches. The paths that only POST serves are not among them.
Route resolve_route(const char* path, const char* query, const ModuleConfig* config)
{
    for (const char* greeting : kGreetingPaths) {
        if (equals(path, greeting))
            return {RouteKind::Greeting, nullptr, nullptr};
    }
    for (const ServiceRoute& route : kServiceRoutes) {
        if (starts_with(path, route))
            return {RouteKind::ServiceUrl, &route, nullptr};
    }
    if (const PathRoute* route = find_path_route(path, query))
        return {RouteKind::WholePath, nullptr, route};
    if (is_endpoint_wsdl_query(query, config))
        return {RouteKind::EndpointWsdl, nullptr, nullptr};
    return {RouteKind::None, nullptr, nullptr};
}

// Serves a request other than POST on the route it resolved to.
int serve_route(request_rec* r, const Route& route)
{
    switch (route.kind) {
    case RouteKind::Greeting: {
        NarrowString path(r->parsed_uri.path);
        send_greeting_page(r, path);
        return OK;
    }
    case RouteKind::ServiceUrl: {
        NarrowString path(r->parsed_uri.path);
        if (is_wsdl_query(r->parsed_uri.query))
            serve_wsdl_request(route.service->family, path, route.service->length, r);
        else
            send_greeting_page(r, path);
        return OK;
    }
    case RouteKind::WholePath: route.path->serve(r); return OK;
    case RouteKind::EndpointWsdl:
        // gSOAP's own servers answer GET <endpoint>?wsdl; here the generator knows its services by path.
        return r->method_number == M_GET ? serve_endpoint_wsdl_request(r) : DECLINED;
    case RouteKind::None: break;
    }
    return DECLINED;
}

// Leaves the COM apartment once on every path out of the router, when it was entered.
class ComApartment {
public:
    ComApartment() : entered_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
    ~ComApartment()
    {
        if (entered_)
            CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

private:
    bool entered_;
};

}  // namespace

int gsoap_dispatch(request_rec* r)
{
    ModuleConfig* config = static_cast<ModuleConfig*>(ap_get_module_config(r->per_dir_config, &apache2gsoapmodule));
    // The methods the section hands to its service library (SOAPMethods; POST alone by default).
    const unsigned method = soap_method_of(r);
    const bool to_library = config != nullptr && method != 0 && (effective_soap_methods(config->methods) & method) != 0;
    if (r->header_only) {
        // The header-only answer is for the paths routed on GET; any other HEAD is the library's when
        // the section hands it HEAD, else left to httpd, so that it answers as it answers GET there
        // (status, Content-Length, validators).
        if (resolve_route(r->parsed_uri.path, r->parsed_uri.query, config).kind != RouteKind::None) {
            vtl::Exception::trace(W16("HEADER"));
            return OK;
        }
        if (!to_library)
            return DECLINED;
    }

    ComApartment apartment;

    if (config == nullptr || gsoap_load_libraries(config->libraries, r->pool) != nullptr)
        return DECLINED;

    if (method == kSoapMethodPost)
        return to_library ? serve_soap_post(r, *config->libraries, config->limits) : DECLINED;
    // The module's routes first; what none takes (and ?wsdl of another method than GET) goes to the
    // library's handler of the method (fget, fput, fdel, ...) when the section hands it the method.
    const Route route = resolve_route(r->parsed_uri.path, r->parsed_uri.query, config);
    const bool routed =
        route.kind != RouteKind::None && (route.kind != RouteKind::EndpointWsdl || r->method_number == M_GET);
    if (!routed && to_library)
        return serve_soap_method(r, *config->libraries, config->limits);
    return serve_route(r, route);
}

// ---------------------------------------------------------------------------------------------------
// Handler guard

namespace {

// A failure must not go out as a success: while the headers are still unsent the status becomes 500.
void mark_failed(request_rec* r)
{
    if (r->sent_bodyct == 0)
        r->status = HTTP_INTERNAL_SERVER_ERROR;
}

}  // namespace

extern "C" int gsoap_handler(request_rec* r)
{
    int result = OK;
    const bool completed = end_exceptions(W16("gsoap_handler"), [r, &result] {
        result = gsoap_dispatch(r);
        // Once the headers are out (a SOAP answer is flushed as it is written), Last-Modified would
        // reach no one; a method handler's answer carries the headers it wrote, as from gSOAP's own server.
        if (result == OK && r->sent_bodyct == 0 && !served_by_method_handler(r)) {
            ap_update_mtime(r, r->request_time);
            ap_set_last_modified(r);
        }
    });
    if (completed)
        return result;
    mark_failed(r);
    return OK;
}

// ---------------------------------------------------------------------------------------------------
// Administrative routes: the mirror error log and the daemon spawn

namespace {

WideString mirror_log_path()
{
    return WideString(vtl::Exception::MirrorErrorLogPath());
}

}  // namespace

void Apache2GSoapModule::ToggleMirrorErrorLog(request_rec* r)
{
    vtl::Exception::SetMirrorErrorLog(!vtl::Exception::GetMirrorErrorLog());
    NarrowString message("YOU HAVE JUST TOGGLED THE MIRROR TO ERROR LOG SETTING, THE NEW SETTINGS IS: ");
    message.appendInteger(vtl::Exception::GetMirrorErrorLog() ? 1 : 0);
    send_message_page(r, message.c_str());
}

void Apache2GSoapModule::DeleteMirrorErrorLog(request_rec* r)
{
    WideString path = mirror_log_path();
    if (vcFile::Delete(path.c_str()))
        send_message_page(r, "LOG FILE HAS BEEN REMOVED");
    else if (vcFile::CanOpen(path.c_str(), 1))
        send_message_page(r, "ERROR REMOVING LOG FILE.  PLEASE TRY AGAIN.");
}

void Apache2GSoapModule::ViewMirrorErrorLog(request_rec* r)
{
    r->content_type = "text/plain";
    std::string contents;
    if (!read_file_or_show_missing(r, mirror_log_path(), "Unable to open ", contents))
        return;
    write_response_bytes(r, contents.data(), contents.size());
    ap_rflush(r);
}

void Apache2GSoapModule::SpawnDaemonRequest(request_rec* r)
{
    end_exceptions(W16("Apache2GSoapModule::SpawnDaemonRequest"), [r] {
        NarrowString decoded = vtl::util::urlDecode(r->parsed_uri.query + 4);
        WideString argument(decoded);
        vcCorSvrProcess::CreateCorSvrDaemon(argument);
    });
}
