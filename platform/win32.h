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

// dlopen(RTLD_NOW); null on failure, the reason kept for GetLastError and LastLoadErrorText.
HMODULE LoadLibraryA(const char* path);
FARPROC GetProcAddress(HMODULE module, const char* name);
DWORD GetLastError();
// dlerror's text of the last failed LoadLibraryA or GetProcAddress on this thread ("" when none).
const char* LastLoadErrorText();

// A null value removes the variable.
BOOL SetEnvironmentVariableW(const wchar16* name, const wchar16* value);
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

// A per-thread apartment count: S_OK on first entry, S_FALSE when already inside.
HRESULT CoInitializeEx(void* reserved, DWORD coInit);
HRESULT CoInitialize(void* reserved);
void CoUninitialize();
int CoApartmentDepth();  // this thread's count (for the tests)
