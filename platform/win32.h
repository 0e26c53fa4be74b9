// The few Windows kernel and COM calls the module makes, over their POSIX counterparts.
#pragma once

#include <cstdint>

#include "platform/vtlCore.h"

typedef void* HMODULE;
typedef void* HINSTANCE;
typedef int BOOL;
typedef long HRESULT;
typedef unsigned long DWORD;
typedef void (*FARPROC)();

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define COINIT_APARTMENTTHREADED 0x2

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// The codes GetLastError gives after a failure here, as Windows gives them.
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_MOD_NOT_FOUND 126L   // no such library file, or a library it needs is missing
#define ERROR_PROC_NOT_FOUND 127L  // GetProcAddress found no such symbol; or an unresolved symbol at load
#define ERROR_BAD_EXE_FORMAT 193L  // the file is not a loadable library (not ELF, wrong class, a folder)

// dlopen(RTLD_NOW | RTLD_LOCAL); null on failure, the reason kept for GetLastError and
// LastLoadErrorText. A library needed by another one is found through its SONAME once loaded.
// A path loaded before answers from a table without dlopen (libraries are never unloaded), and a
// path or symbol this thread found before answers from its own small cache, without a lock.
// A null or empty path fails with ERROR_INVALID_PARAMETER.
HMODULE LoadLibraryA(const char* path);
// dlsym; null (ERROR_PROC_NOT_FOUND, dlerror's text kept) when the symbol is missing.
FARPROC GetProcAddress(HMODULE module, const char* name);
// This thread's code of the last failure of the calls here; success leaves it as it was.
DWORD GetLastError();
// dlerror's text of the last failed LoadLibraryA or GetProcAddress on this thread ("" when none).
const char* LastLoadErrorText();

// A null value removes the variable. Texts go to the environment as UTF-8. An empty name, one with
// '=' or a lone surrogate fails (FALSE, ERROR_INVALID_PARAMETER).
BOOL SetEnvironmentVariableW(const wchar16* name, const wchar16* value);
DWORD GetCurrentProcessId();  // getpid
DWORD GetCurrentThreadId();   // the kernel's thread id (gettid), unique across the system

// A per-thread apartment count: S_OK on first entry, S_FALSE when already inside. CoUninitialize
// outside any apartment does nothing.
HRESULT CoInitializeEx(void* reserved, DWORD coInit);
HRESULT CoInitialize(void* reserved);
void CoUninitialize();
int CoApartmentDepth();  // this thread's count (for the tests)
