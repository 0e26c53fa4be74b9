// The loader's view of the system's library calls, so that tests can watch the sweeps it makes.
#pragma once

#include "config/ModuleConfig.h"

struct LibraryCalls {
    HMODULE (*load)(const char* path);                  // LoadLibraryA
    FARPROC (*find)(HMODULE module, const char* name);  // GetProcAddress
    DWORD (*last_error)();                              // GetLastError
    const char* (*reason)();                            // LastLoadErrorText
};

// The calls gsoap_load_libraries makes.
extern const LibraryCalls kSystemLibraryCalls;

// gsoap_load_libraries with the given calls.
const char* load_libraries_with(LibraryList* list, apr_pool_t* pool, const LibraryCalls& calls);
