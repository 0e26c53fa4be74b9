// Loading a list's libraries, and the loader's view of the system's library calls, so that tests can watch
// the sweeps it makes.
#pragma once

#include "config/ModuleConfig.h"

// Loads every entry of the list: null on success (the list's service_interface then filled), else a
// failure text made in pool. A failure is also logged, with the system's reason.
const char* gsoap_load_libraries(LibraryList* list, apr_pool_t* pool);

struct LibraryCalls {
    HMODULE (*load)(const char* path);                  // LoadLibraryA
    FARPROC (*find)(HMODULE module, const char* name);  // GetProcAddress
    DWORD (*last_error)();                              // GetLastError
    const char* (*reason)();                            // LastLoadErrorText
    // confirm_context_layout: whether the layout worked out for a library that reports no field
    // offsets is the one its soap_init writes (what differs goes to what)
    bool (*confirm)(const ServiceInterface& service, const ContextLayout& layout, char* what, size_t what_size);
};

// The calls gsoap_load_libraries makes.
extern const LibraryCalls kSystemLibraryCalls;

// gsoap_load_libraries with the given calls.
const char* load_libraries_with(LibraryList* list, apr_pool_t* pool, const LibraryCalls& calls);
