// Configuration records of sections and servers, the directives and the ordered library list.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>
#include <httpd.h>
#include <http_config.h>

#include "apache2gsoap/service.h"
#include "context/ContextLayout.h"
#include "config/SoapLimits.h"
#include "platform/win32.h"

struct LibraryEntry {
    apr_pool_t* pool;
    HMODULE handle;           // null until loaded
    const char* path;         // exactly as written in the directive
    bool is_service_library;  // apache_init_soap_interface is looked up and called after loading
};

struct LibraryList {
    apr_pool_t* pool;                     // entries copied in by a merge come from it
    apr_array_header_t* entries;          // LibraryEntry*, configuration order, no duplicate path
    ServiceInterface* service_interface;  // filled by the service libraries as they load
    ContextLayout context_layout;         // the block of the library whose soap_init the list holds
    const char* serving_library;          // the path of the library that filled the interface last; "" before
    apache_register_soap_plugins_fn register_plugins;    // that library's plugin entry point, if it has one
    apache_configure_soap_context_fn configure_context;  // its settings of main(), if it has them
    bool loaded;
    // Set on lists that several requests may reach: records made while the configuration is read
    // and merges made then. Loading such a list is serialised; a list private to one request (a
    // merge made while serving it) is loaded without a lock.
    bool shared;
};

struct ModuleConfig {
    LibraryList* libraries;  // never null
    bool is_primary_node;
    const char* primary_node;
    SoapLimits limits;  // the SOAP* limit directives
    unsigned methods;   // SOAPMethods (config/SoapMethods.h); kSoapMethodsUnset: the enclosing scope's
};

extern "C" {
void* gsoap_create_dir_config(apr_pool_t* pool, char* directory);
void* gsoap_merge_dir_config(apr_pool_t* pool, void* base, void* add);
void* gsoap_create_server_config(apr_pool_t* pool, server_rec* server);
void* gsoap_merge_server_config(apr_pool_t* pool, void* base, void* add);

const char* set_soap_library(cmd_parms* cmd, void* config, const char* argument);
const char* set_is_primary_node(cmd_parms* cmd, void* config, const char* argument);
const char* set_primary_node(cmd_parms* cmd, void* config, const char* argument);
}

// The directive table of the module record.
extern const command_rec gsoap_directives[];

// entries: the room the library list's array starts with.
ModuleConfig* create_module_config(apr_pool_t* pool, int entries = 0);
void merge_module_config(ModuleConfig* result, const ModuleConfig* base, const ModuleConfig* add);
bool add_soap_library(ModuleConfig* config, const char* path, bool is_service_library);
bool library_list_contains(const LibraryList* list, const char* path);
void library_list_add(LibraryList* list, LibraryEntry* entry);
void library_list_merge(LibraryList* target, const LibraryList* source);
apr_pool_t* get_module_pool();
// Whether the list names a service library (whether or not it has been loaded).
bool names_service_library(const LibraryList* list);
