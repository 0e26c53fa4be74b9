// Configuration records of sections and servers, the three directives and the ordered, de-duplicated
// list of service libraries.
#include "config/ModuleConfig.h"
#include "config/SoapMethods.h"
#include "config/StartupCheck.h"

#include <cstring>

#include <apr_strings.h>

#include "platform/vccore.h"
#include "platform/vtl.h"
#include "text/TextFunctions.h"

namespace {

// The pool httpd reads the configuration into, as seen by the last server record made. Records are
// made and merged from it only while the configuration is read (one thread, before any request);
// merges made while serving a request come from the request's pool and belong to that request.
apr_pool_t* g_configuration_pool = nullptr;

LibraryEntry* make_entry(apr_pool_t* pool, const char* path, bool is_service_library)
{
    LibraryEntry* entry = static_cast<LibraryEntry*>(apr_pcalloc(pool, sizeof(LibraryEntry)));
    entry->pool = pool;
    entry->path = apr_pstrdup(pool, path);
    entry->is_service_library = is_service_library;
    return entry;
}

ModuleConfig* create_shared_config(apr_pool_t* pool)
{
    ModuleConfig* config = create_module_config(pool);
    config->libraries->shared = true;
    vcFile::setErrorLogLocation(vtl::COR_ErrorLogFilenameApache);
    return config;
}

void* merge_configs(apr_pool_t* pool, void* base, void* add)
{
    // The entries' array made at the size the merge can reach, so that appending never grows it.
    const int reach = static_cast<const ModuleConfig*>(base)->libraries->entries->nelts +
                      static_cast<const ModuleConfig*>(add)->libraries->entries->nelts;
    ModuleConfig* result = create_module_config(pool, reach);
    result->libraries->shared = pool == g_configuration_pool;
    merge_module_config(result, static_cast<const ModuleConfig*>(base), static_cast<const ModuleConfig*>(add));
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Module record slots

extern "C" void* gsoap_create_dir_config(apr_pool_t* pool, char*)
{
    return create_shared_config(pool);
}

extern "C" void* gsoap_create_server_config(apr_pool_t* pool, server_rec*)
{
    g_configuration_pool = pool;
    return create_shared_config(pool);
}

extern "C" void* gsoap_merge_dir_config(apr_pool_t* pool, void* base, void* add)
{
    return merge_configs(pool, base, add);
}

extern "C" void* gsoap_merge_server_config(apr_pool_t* pool, void* base, void* add)
{
    return merge_configs(pool, base, add);
}

// ---------------------------------------------------------------------------------------------------
// Directives

extern "C" const char* set_soap_library(cmd_parms* cmd, void* config, const char* argument)
{
    add_soap_library(static_cast<ModuleConfig*>(config), argument, true);
    if (cmd != nullptr)
        startup_check_note_library(cmd->pool, argument);
    return nullptr;
}

extern "C" const char* set_is_primary_node(cmd_parms*, void* config, const char* argument)
{
    if (!vtl::equalsNoCase(argument, "true"))
        static_cast<ModuleConfig*>(config)->is_primary_node = false;
    return nullptr;
}

extern "C" const char* set_primary_node(cmd_parms*, void* config, const char* argument)
{
    static_cast<ModuleConfig*>(config)->primary_node = apr_pstrdup(get_module_pool(), argument);
    return nullptr;
}

// httpd's C++ view of a handler is an untyped function pointer; TAKE1 calls it with one argument.
#define GSOAP_DIRECTIVE(name, handler, help) \
    AP_INIT_TAKE1(name, reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(handler)), nullptr, ACCESS_CONF, help)

#define GSOAP_LIMIT_DIRECTIVE(name, handler, help)                                                  \
    AP_INIT_TAKE1(name, reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(handler)), nullptr, \
                  RSRC_CONF | ACCESS_CONF, help)

const command_rec gsoap_directives[] = {
    GSOAP_DIRECTIVE("SOAPLibrary", set_soap_library,
                    "SOAP shared Library that will be dynamically loaded. - 1 argument (path)"),
    GSOAP_DIRECTIVE("IsPrimaryNode", set_is_primary_node,
                    "additional library that must be dynamically loaded - 1 argument (path)"),
    GSOAP_DIRECTIVE("PrimaryNode", set_primary_node,
                    "additional library that must be dynamically loaded - 1 argument (path)"),
    // The bounds of one SOAP exchange, at server level or in a section (config/SoapLimits.cpp).
    GSOAP_LIMIT_DIRECTIVE("SOAPRequestTimeout", set_soap_request_timeout,
                          "time bound of one SOAP exchange: reading, parsing and serving (seconds, default 60)"),
    GSOAP_LIMIT_DIRECTIVE("SOAPMaxLevel", set_soap_max_level,
                          "deepest XML nesting the service library's gSOAP accepts (its maxlevel)"),
    GSOAP_LIMIT_DIRECTIVE("SOAPMaxOccurs", set_soap_max_occurs,
                          "most items of an array or container the service library's gSOAP accepts (its maxoccurs)"),
    GSOAP_LIMIT_DIRECTIVE("SOAPMaxLength", set_soap_max_length,
                          "longest string the service library's gSOAP accepts, 0 for no bound (its maxlength)"),
    GSOAP_LIMIT_DIRECTIVE("SOAPMaxAttributeNames", set_soap_max_attribute_names,
                          "most distinct attribute names in one SOAP message, 0 for no bound (default 100)"),
    GSOAP_LIMIT_DIRECTIVE("SOAPMaxIds", set_soap_max_ids,
                          "most ids and references gSOAP keeps for one SOAP message, 0 for no bound (default 20000)"),
    AP_INIT_TAKE2("SOAPBodyMinRate", reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(set_soap_body_min_rate)),
                  nullptr, RSRC_CONF | ACCESS_CONF,
                  "an HTTP/2 stream's body: time for its first bytes, then bytes per second (default 10 500)"),
    AP_INIT_ITERATE("SOAPRelayTargets",
                    reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(set_soap_relay_targets)), nullptr,
                    RSRC_CONF | ACCESS_CONF,
                    "host:port targets a service's gSOAP may connect to (WS-Addressing relays), or none (default)"),
    // One budget for a whole child, so only at server level.
    AP_INIT_TAKE1("SOAPMaxRequestBytesInFlight",
                  reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(set_soap_max_bytes_in_flight)), nullptr,
                  RSRC_CONF, "request body bytes the SOAP POSTs being served in one child may hold, 0 for no bound"),
    // The HTTP methods a section hands to its service library (config/SoapMethods.cpp).
    AP_INIT_TAKE_ARGV("SOAPMethods", reinterpret_cast<cmd_func>(reinterpret_cast<void (*)()>(set_soap_methods)),
                      nullptr, RSRC_CONF | ACCESS_CONF,
                      "the HTTP methods handed to the service library: POST GET PUT PATCH DELETE OPTIONS HEAD "
                      "(default POST)"),
    {nullptr, nullptr, nullptr, 0, RAW_ARGS, nullptr},
};

// ---------------------------------------------------------------------------------------------------
// Records and lists

ModuleConfig* create_module_config(apr_pool_t* pool, int entries)
{
    LibraryList* list = static_cast<LibraryList*>(apr_pcalloc(pool, sizeof(LibraryList)));
    list->pool = pool;
    list->entries = apr_array_make(pool, entries, sizeof(LibraryEntry*));
    list->service_interface = static_cast<ServiceInterface*>(apr_pcalloc(pool, sizeof(ServiceInterface)));
    // gSOAP's default layout until a library says otherwise; made once, as records are made per request.
    static const ContextLayout defaults = [] {
        ContextLayout layout{};
        context_layout_of(nullptr, nullptr, &layout, nullptr, 0);
        return layout;
    }();
    list->context_layout = defaults;
    list->serving_library = "";

    ModuleConfig* config = static_cast<ModuleConfig*>(apr_pcalloc(pool, sizeof(ModuleConfig)));
    config->libraries = list;
    config->is_primary_node = true;
    config->limits = SoapLimits{};
    return config;
}

// The merged record shares the added record's PrimaryNode text: it already lives in the module pool
// and never changes, and a copy per request would grow that never-destroyed pool without bound.
void merge_module_config(ModuleConfig* result, const ModuleConfig* base, const ModuleConfig* add)
{
    library_list_merge(result->libraries, base->libraries);
    library_list_merge(result->libraries, add->libraries);
    result->is_primary_node = base->is_primary_node && add->is_primary_node;
    result->primary_node = add->primary_node;
    merge_soap_limits(result->limits, base->limits, add->limits);
    result->methods = add->methods != kSoapMethodsUnset ? add->methods : base->methods;
}

bool add_soap_library(ModuleConfig* config, const char* path, bool is_service_library)
{
    apr_pool_t* pool = get_module_pool();
    if (library_list_contains(config->libraries, path))
        return false;
    library_list_add(config->libraries, make_entry(pool, path, is_service_library));
    return true;
}

bool library_list_contains(const LibraryList* list, const char* path)
{
    LibraryEntry* const* entries = reinterpret_cast<LibraryEntry* const*>(list->entries->elts);
    for (int i = 0; i < list->entries->nelts; ++i) {
        if (strcmp(entries[i]->path, path) == 0)
            return true;
    }
    return false;
}

void library_list_add(LibraryList* list, LibraryEntry* entry)
{
    list->loaded = false;
    if (library_list_contains(list, entry->path))
        return;
    *static_cast<LibraryEntry**>(apr_array_push(list->entries)) = entry;
}

void library_list_merge(LibraryList* target, const LibraryList* source)
{
    if (source == nullptr)
        return;
    target->loaded = false;
    for (int i = 0; i < source->entries->nelts; ++i) {
        const LibraryEntry* entry = reinterpret_cast<LibraryEntry* const*>(source->entries->elts)[i];
        if (library_list_contains(target, entry->path))
            continue;
        // Known to be new: appended directly rather than through library_list_add's second search. The
        // entry is the merge's own (its handle is this list's), its path text the source's: that lives in
        // the module pool, or in a pool that outlives the merge's, and never changes.
        LibraryEntry* copy = static_cast<LibraryEntry*>(apr_pcalloc(target->pool, sizeof(LibraryEntry)));
        copy->pool = target->pool;
        copy->path = entry->path;
        copy->is_service_library = entry->is_service_library;
        *static_cast<LibraryEntry**>(apr_array_push(target->entries)) = copy;
    }
}

bool names_service_library(const LibraryList* list)
{
    for (int i = 0; i < list->entries->nelts; ++i) {
        if (reinterpret_cast<LibraryEntry* const*>(list->entries->elts)[i]->is_service_library)
            return true;
    }
    return false;
}

// One pool for the life of the process, made on first need; nothing serving requests allocates from
// it, and its creation is a thread-safe one-time initialisation.
apr_pool_t* get_module_pool()
{
    static apr_pool_t* const pool = [] {
        apr_pool_t* created = nullptr;
        apr_pool_create_ex(&created, nullptr, nullptr, nullptr);
        return created;
    }();
    return pool;
}
