// Loading the libraries of a list: repeated sweeps, so that a library that can only be loaded once
// another one is simply tried again after it; each service library fills the list's interface.
#include "config/LibraryLoader.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <apr_strings.h>

#include "platform/vtlCore.h"

const LibraryCalls kSystemLibraryCalls = {LoadLibraryA, GetProcAddress, GetLastError, LastLoadErrorText,
                                          confirm_context_layout};

namespace {

const char kEntryPointName[] = "apache_init_soap_interface";
const char kLayoutName[] = APACHE_SOAP_CONTEXT_LAYOUT_NAME;
const char kFieldsName[] = APACHE_SOAP_CONTEXT_FIELDS_NAME;
const int kPasses = 5;

// Serialises the loading of shared lists. One lock for all of them is enough: they are loaded once
// and then answer from the flag, and the system's loader takes its own process-wide lock anyway.
std::mutex shared_load_lock;

// Layouts worked out in this process, by the library's soap_init and what it reported: a list merged
// for one request is loaded for that request, and working out and confirming a layout, and looking up
// the plugin entry point, is done once for each library.
// What a library reported is compared by value: another library loaded later at the same address
// finds its own entry.
struct KnownLayout {
    ServiceSlot soap_init;
    const void* fields;
    const void* tables;
    bool (*confirm)(const ServiceInterface&, const ContextLayout&, char*, size_t);
    SoapContextFields fields_seen;
    SoapContextLayout tables_seen;
    ContextLayout layout;
    apache_register_soap_plugins_fn register_plugins;
    apache_configure_soap_context_fn configure_context;
};

KnownLayout known_key(ServiceSlot soap_init, const SoapContextFields* fields, const SoapContextLayout* tables,
                      const LibraryCalls& calls)
{
    KnownLayout key{soap_init, fields, tables, calls.confirm, {}, {}, {}, nullptr, nullptr};
    if (fields != nullptr)
        memcpy(&key.fields_seen, fields, std::min(sizeof key.fields_seen, fields->fields_size));
    if (tables != nullptr)
        key.tables_seen = *tables;
    return key;
}
std::mutex g_known_lock;
KnownLayout g_known[32];
size_t g_known_count = 0;

bool known_layout(const KnownLayout& key, ContextLayout* layout, apache_register_soap_plugins_fn* register_plugins,
                  apache_configure_soap_context_fn* configure_context)
{
    std::lock_guard<std::mutex> hold(g_known_lock);
    for (size_t i = 0; i < g_known_count; ++i) {
        const KnownLayout& k = g_known[i];
        if (k.soap_init == key.soap_init && k.fields == key.fields && k.tables == key.tables &&
            k.confirm == key.confirm && memcmp(&k.fields_seen, &key.fields_seen, sizeof k.fields_seen) == 0 &&
            memcmp(&k.tables_seen, &key.tables_seen, sizeof k.tables_seen) == 0) {
            *layout = k.layout;
            *register_plugins = k.register_plugins;
            *configure_context = k.configure_context;
            return true;
        }
    }
    return false;
}

void remember_layout(const KnownLayout& known)
{
    std::lock_guard<std::mutex> hold(g_known_lock);
    if (g_known_count < sizeof g_known / sizeof g_known[0])
        g_known[g_known_count++] = known;
}

// The operator learns why; the client only sees the request declined. The system's reason usually
// begins with the path, which the text already names.
const char* failure(const LibraryCalls& calls, const char* text, const char* path)
{
    const char* reason = calls.reason();
    const size_t length = strlen(path);
    if (strncmp(reason, path, length) == 0 && reason[length] == ':' && reason[length + 1] == ' ')
        reason += length + 2;
    vtl::Exception::warn(W16("%s (%s)"), text, reason);
    return text;
}

// The block is allocated for the library whose soap_init runs on it, and that library's plugins are
// registered on it: its layout is worked out (or found among those known) and confirmed. Null, or the
// text of why the library cannot be served.
const char* adopt_context_layout(LibraryList* list, const LibraryEntry* entry, apr_pool_t* pool,
                                 const LibraryCalls& calls)
{
    const auto* fields = reinterpret_cast<const SoapContextFields*>(calls.find(entry->handle, kFieldsName));
    const auto* tables = reinterpret_cast<const SoapContextLayout*>(calls.find(entry->handle, kLayoutName));
    KnownLayout known = known_key(list->service_interface->soap_init, fields, tables, calls);
    if (known_layout(known, &list->context_layout, &list->register_plugins, &list->configure_context))
        return nullptr;
    // Most libraries have no plugin entry point nor settings of main(): a failed lookup costs the most, once.
    list->register_plugins =
        reinterpret_cast<apache_register_soap_plugins_fn>(calls.find(entry->handle, APACHE_REGISTER_SOAP_PLUGINS_NAME));
    known.register_plugins = list->register_plugins;
    list->configure_context = reinterpret_cast<apache_configure_soap_context_fn>(
        calls.find(entry->handle, APACHE_CONFIGURE_SOAP_CONTEXT_NAME));
    known.configure_context = list->configure_context;
    char differs[512] = "";
    if (!context_layout_of(fields, tables, &list->context_layout, differs, sizeof differs) ||
        !calls.confirm(*list->service_interface, list->context_layout, differs, sizeof differs)) {
        const char* text = apr_psprintf(pool,
                                        "gsoap: library \"%s\" was built with a struct soap the module cannot serve: "
                                        "%s",
                                        entry->path, differs);
        vtl::Exception::warn(W16("%s"), text);
        return text;
    }
    // A kit-built library tells where its gSOAP's own header parser is.
    const auto gsoap_parser =
        reinterpret_cast<const void* (*)()>(calls.find(entry->handle, APACHE_SOAP_GSOAP_PARSEHDR_NAME));
    list->context_layout.gsoap_parsehdr = gsoap_parser != nullptr ? gsoap_parser() : nullptr;
    known.layout = list->context_layout;
    remember_layout(known);
    return nullptr;
}

// Binds one loaded service library: its entry point fills the list's interface. Null, or the text of
// why it cannot be served.
const char* bind_service_library(LibraryList* list, const LibraryEntry* entry, apr_pool_t* pool,
                                 const LibraryCalls& calls)
{
    FARPROC found = calls.find(entry->handle, kEntryPointName);
    if (found == nullptr) {
        return failure(calls,
                       apr_psprintf(pool,
                                    "gsoap: load library \"%s\" success, but failed to find the \"%s\" entry point",
                                    entry->path, kEntryPointName),
                       entry->path);
    }
    const ServiceInterface before = *list->service_interface;
    reinterpret_cast<apache_init_soap_interface_fn>(found)(list->service_interface);
    // The library that filled a slot last is the one whose slots serve.
    if (memcmp(&before, list->service_interface, sizeof before) != 0)
        list->serving_library = entry->path;
    if (list->service_interface->soap_init != before.soap_init)
        return adopt_context_layout(list, entry, pool, calls);
    return nullptr;
}

const char* load_unlocked(LibraryList* list, apr_pool_t* pool, const LibraryCalls& calls)
{
    int passes = 0;
    for (;;) {
        bool loaded_some = false;
        bool all_loaded = true;
        const LibraryEntry* last_failure = nullptr;
        DWORD last_error = 0;
        // The count is read afresh before each step: an entry point may not add entries, but the
        // walk stays within the array whatever it holds.
        for (int i = 0; i < list->entries->nelts; ++i) {
            LibraryEntry* entry = reinterpret_cast<LibraryEntry**>(list->entries->elts)[i];
            if (entry->handle != nullptr)
                continue;
            entry->handle = calls.load(entry->path);
            if (entry->handle == nullptr) {
                // The text is made once, at the end, for the last failure of the final sweep.
                last_failure = entry;
                last_error = calls.last_error();
                all_loaded = false;
                continue;
            }
            last_failure = nullptr;
            loaded_some = true;
            if (!entry->is_service_library)
                continue;
            if (const char* refused = bind_service_library(list, entry, pool, calls))
                return refused;
        }
        if (loaded_some)
            continue;
        ++passes;
        if (all_loaded)
            break;
        if (passes == kPasses) {
            return failure(calls,
                           apr_psprintf(pool, "Apache2GSoapModule: Error %d loading library %s",
                                        static_cast<int>(last_error), last_failure->path),
                           last_failure->path);
        }
    }
    return nullptr;
}

}  // namespace

const char* load_libraries_with(LibraryList* list, apr_pool_t* pool, const LibraryCalls& calls)
{
    if (!list->shared) {
        if (list->loaded)
            return nullptr;
        const char* result = load_unlocked(list, pool, calls);
        if (result == nullptr)
            list->loaded = true;
        return result;
    }
    // Once loaded, a shared list answers without the lock; the release store publishes the filled
    // interface and the handles to the threads that see the flag.
    if (__atomic_load_n(&list->loaded, __ATOMIC_ACQUIRE))
        return nullptr;
    std::lock_guard<std::mutex> hold(shared_load_lock);
    if (__atomic_load_n(&list->loaded, __ATOMIC_RELAXED))
        return nullptr;
    const char* result = load_unlocked(list, pool, calls);
    if (result == nullptr)
        __atomic_store_n(&list->loaded, true, __ATOMIC_RELEASE);
    return result;
}

const char* gsoap_load_libraries(LibraryList* list, apr_pool_t* pool)
{
    return load_libraries_with(list, pool, kSystemLibraryCalls);
}
