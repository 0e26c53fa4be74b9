// The module frame: library entry point, module record, hook registration, the handler guard and the
// router that maps method, path and query to a route; the message and greeting pages; the
// administrative routes for the mirror error log and the daemon spawn.
#include "Apache2GSoapModule.h"

#include <cstring>
#include <new>
#include <string>

#include <apr_strings.h>
#include <http_protocol.h>
#include <http_request.h>

#include "apache2gsoap/service.h"
#include "clientinstall/ClientInstall.h"
#include "config/ModuleConfig.h"
#include "lifecycle/ChildLifecycle.h"
#include "platform/vcbase.h"
#include "platform/vccore.h"
#include "platform/vtlCore.h"
#include "platform/win32.h"
#include "soap/SoapExecution.h"
#include "status/ServiceCounters.h"
#include "text/BaseString.h"
#include "text/TextFunctions.h"
#include "wsdl/WsdlDelegation.h"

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
    gsoap_register_status_hooks();
}

// ---------------------------------------------------------------------------------------------------
// Message and greeting pages

const char* html_escape(apr_pool_t* pool, const char* text)
{
    if (text == nullptr)
        return "";
    size_t extra = 0;
    for (const char* p = text; *p; ++p) {
        switch (*p) {
        case '&': extra += 4; break;
        case '<':
        case '>': extra += 3; break;
        case '"': extra += 5; break;
        default: break;
        }
    }
    if (extra == 0)
        return text;
    char* out = static_cast<char*>(apr_palloc(pool, strlen(text) + extra + 1));
    char* o = out;
    for (const char* p = text; *p; ++p) {
        const char* entity = nullptr;
        switch (*p) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        default: *o++ = *p; continue;
        }
        size_t n = strlen(entity);
        memcpy(o, entity, n);
        o += n;
    }
    *o = '\0';
    return out;
}

extern "C" int write_header_row(void* rec, const char* name, const char* value)
{
    request_rec* r = static_cast<request_rec*>(rec);
    ap_rprintf(r, "%s: %s<br>", html_escape(r->pool, name), html_escape(r->pool, value));
    return 1;
}

void send_message_page(request_rec* r, const char* message)
{
    static const char* const kPageHead[] = {
        "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 3.2 Final//EN\">\n",
        "<html>\n",
        " <head>\n",
        "  <title>Corvane Apache Soap Handler\n",
        "  </title>\n",
        " <link rel=\"stylesheet\" href=\"/help/docs/vtlweb.css\" type=\"text/css\">\n",
        " </head>\n",
        " <body>\n",
        "  <h1>Corvane Apache SOAP Server</h1>\n",
    };
    r->content_type = "text/html";
    for (const char* text : kPageHead)
        ap_rputs(text, r);
    ap_rprintf(r, "<p>Message: %s</p>", html_escape(r->pool, message));
    ap_rputs("  <h2>Content headers of the request</h2>\n", r);
    apr_table_do(write_header_row, r, r->headers_in, nullptr);
    ap_rputs("</body></html>\n", r);
}

static void send_greeting_page(request_rec* r, NarrowString& path)
{
    NarrowString message("Hello from the ");
    message.append(path);
    message.append(" service at ");
    message.append(r->hostname);
    message.append(":");
    message.append(r->parsed_uri.port_str);
    send_message_page(r, message.c_str());
}

// ---------------------------------------------------------------------------------------------------
// Router

namespace {

const char* const kServicePrefixes[] = {
    "/corvane/service/m/", "/corvane/service/", "/corvane/xservice/m/", "/corvane/xservice/", "/corvane/protocol",
};
const WsdlFamily kServiceFamilies[] = {
    WsdlFamily::ServiceM, WsdlFamily::Service, WsdlFamily::XServiceM, WsdlFamily::XService, WsdlFamily::Protocol,
};
const char* const kGreetingPaths[] = {
    "/corvane/locator", "/corvane/sqlbuilder", "/corvane/xmldb", "/corvane/file", "/corvane/runner", "/corvane/log",
};

// The prefix lengths, computed once at first use (a thread-safe static).
struct PrefixLengths {
    uint32_t length[5];
    PrefixLengths()
    {
        for (int i = 0; i < 5; ++i)
            length[i] = static_cast<uint32_t>(strlen(kServicePrefixes[i]));
    }
};

const PrefixLengths& prefix_lengths()
{
    static const PrefixLengths lengths;
    return lengths;
}

bool starts_with(const char* path, int prefix)
{
    return path != nullptr &&
           vtl::equalsNoCaseN(path, kServicePrefixes[prefix], prefix_lengths().length[prefix]);
}

bool equals(const char* path, const char* text)
{
    return path != nullptr && vtl::equalsNoCase(path, text);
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
    if (r->header_only) {
        vtl::Exception::trace(W16("HEADER"));
        return OK;
    }

    ComApartment apartment;

    ModuleConfig* config = static_cast<ModuleConfig*>(ap_get_module_config(r->per_dir_config, &apache2gsoapmodule));
    if (config == nullptr || gsoap_load_libraries(config->libraries, r->pool) != nullptr)
        return DECLINED;
    const ServiceInterface* service_interface = config->libraries->service_interface;

    if (strcmp(r->method, "POST") == 0) {
        // Only the SOAP route uses the context block (some 165 KB, zero-filled) and the binding, so
        // they are made for it alone rather than for every request.
        SoapContextBlock* context = static_cast<SoapContextBlock*>(apr_pcalloc(r->pool, sizeof(SoapContextBlock)));
        RequestBinding* binding = static_cast<RequestBinding*>(apr_pcalloc(r->pool, sizeof(RequestBinding)));
        return execute_soap_request(r, context, binding, service_interface);
    }

    NarrowString path(r->parsed_uri.path);
    const char* query = r->parsed_uri.query;
    const bool query_is_wsdl = query != nullptr && vtl::equalsNoCase(query, "wsdl");

    for (const char* greeting : kGreetingPaths) {
        if (equals(path.c_str(), greeting)) {
            send_greeting_page(r, path);
            return OK;
        }
    }
    for (int prefix = 0; prefix < 5; ++prefix) {
        if (starts_with(path.c_str(), prefix)) {
            if (!query_is_wsdl) {
                send_greeting_page(r, path);
                return OK;
            }
            serve_wsdl_request(kServiceFamilies[prefix], path, prefix_lengths().length[prefix], r);
            return OK;
        }
    }

    if (equals(path.c_str(), "/corvane/toggle_mirrorerrorlog")) {
        ToggleMirrorErrorLog(r);
        return OK;
    }
    if (equals(path.c_str(), "/corvane/delete_mirrorerrorlog")) {
        DeleteMirrorErrorLog(r);
        return OK;
    }
    if (equals(path.c_str(), "/corvane/view_mirrorerrorlog")) {
        ViewMirrorErrorLog(r);
        return OK;
    }
    if (equals(path.c_str(), "/clientinstall/clientinstall.js")) {
        ServeClientInstallScript(r);
        return OK;
    }
    if (equals(path.c_str(), vcCorSvrProcess::SpawnDaemonRequest) && query != nullptr && strlen(query) > 4) {
        SpawnDaemonRequest(r);
        return OK;
    }
    return DECLINED;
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
    try {
        int result = gsoap_dispatch(r);
        if (result == OK) {
            ap_update_mtime(r, r->request_time);
            ap_set_last_modified(r);
        }
        return result;
    } catch (vtl::Exception& e) {
        e.appendMessage(W16("%ls: Ventrel exception caught"), W16("gsoap_handler"));
        e.clear();
    } catch (const std::bad_alloc&) {
        vtl::Exception e(W16("%ls: Out of memory"), W16("gsoap_handler"));
        e.clear();
    } catch (...) {
        vtl::Exception e(W16("%ls: Severe error caught"), W16("gsoap_handler"));
        e.clear();
    }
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

void ToggleMirrorErrorLog(request_rec* r)
{
    vtl::Exception::SetMirrorErrorLog(!vtl::Exception::GetMirrorErrorLog());
    NarrowString message("YOU HAVE JUST TOGGLED THE MIRROR TO ERROR LOG SETTING, THE NEW SETTINGS IS: ");
    message.appendInteger(vtl::Exception::GetMirrorErrorLog() ? 1 : 0);
    send_message_page(r, message.c_str());
}

void DeleteMirrorErrorLog(request_rec* r)
{
    WideString path = mirror_log_path();
    if (vcFile::Delete(path.c_str()))
        send_message_page(r, "LOG FILE HAS BEEN REMOVED");
    else if (vcFile::CanOpen(path.c_str(), 1))
        send_message_page(r, "ERROR REMOVING LOG FILE.  PLEASE TRY AGAIN.");
}

void ViewMirrorErrorLog(request_rec* r)
{
    r->content_type = "text/plain";
    WideString path = mirror_log_path();
    if (!vcFile::CanOpen(path.c_str(), 1)) {
        NarrowString message("Unable to open ");
        message.append(path.c_str());
        send_message_page(r, message.c_str());
        return;
    }
    vcFile file;
    file.Open(path.c_str(), 1, vcFileInterface::Bytes, true);
    std::string contents;
    char buffer[1024];
    while (!file.AtEOF()) {
        int count = file.Read(buffer, 1023);
        if (count <= 0)
            break;
        contents.append(buffer, static_cast<size_t>(count));
    }
    // One write, unless the log is beyond what one ap_rwrite can take (its count is an int).
    const size_t kMostPerWrite = 0x7FFFFFFF;
    for (size_t done = 0; done < contents.size();) {
        const size_t rest = contents.size() - done;
        const size_t n = rest < kMostPerWrite ? rest : kMostPerWrite;
        if (ap_rwrite(contents.data() + done, static_cast<int>(n), r) < 0)
            break;
        done += n;
    }
    ap_rflush(r);
}

void SpawnDaemonRequest(request_rec* r)
{
    static const wchar16* const kContext = W16("Apache2GSoapModule::SpawnDaemonRequest");
    try {
        NarrowString decoded = vtl::util::urlDecode(r->parsed_uri.query + 4);
        WideString argument(decoded);
        vcCorSvrProcess::CreateCorSvrDaemon(argument);
    } catch (vtl::Exception& e) {
        e.appendMessage(W16("%ls: Ventrel exception caught"), kContext);
        e.clear();
    } catch (const std::bad_alloc&) {
        vtl::Exception e(W16("%ls: Out of memory"), kContext);
        e.clear();
    } catch (...) {
        vtl::Exception e(W16("%ls: Severe error caught"), kContext);
        e.clear();
    }
}
