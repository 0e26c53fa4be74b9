// The Windows kernel and COM calls the module makes, over dlopen, the environment and per-thread state.
#include "platform/win32.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace {

thread_local DWORD t_lastError = 0;
thread_local std::string t_loadErrorText;
thread_local int t_apartmentDepth = 0;

// Libraries this process has loaded, by the path given. dlopen of a loaded library takes the
// process-wide loader lock and only raises its count; the router asks for the same libraries on
// every request, so a hit here answers without the lock. Entries stay for the life of the process,
// as the libraries do (nothing is ever unloaded).
std::shared_mutex g_loadedMutex;
std::unordered_map<std::string, HMODULE>& loadedLibraries()
{
    static auto* loaded = new std::unordered_map<std::string, HMODULE>;
    return *loaded;
}

bool contains(const char* text, const char* part)
{
    return text != nullptr && strstr(text, part) != nullptr;
}

// The Windows code for a failed dlopen, judged from the file and dlerror's text.
DWORD loadErrorCode(const char* path, const char* reason)
{
    if (strchr(path, '/') != nullptr) {
        struct stat status;
        if (stat(path, &status) != 0)
            return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_MOD_NOT_FOUND;
        if (!S_ISREG(status.st_mode))
            return ERROR_BAD_EXE_FORMAT;
    }
    if (contains(reason, "undefined symbol"))
        return ERROR_PROC_NOT_FOUND;
    if (contains(reason, "invalid ELF header") || contains(reason, "file too short") ||
        contains(reason, "wrong ELF class") || contains(reason, "ELF file") || contains(reason, "not a dynamic") ||
        contains(reason, "only ET_DYN"))
        return ERROR_BAD_EXE_FORMAT;
    if (contains(reason, "Permission denied"))
        return ERROR_ACCESS_DENIED;
    return ERROR_MOD_NOT_FOUND;  // the library or one it needs was not found
}

// Each worker thread's own memory of its recent answers, in front of the shared table and dlsym: the
// loader asks for the same few libraries and entry points on every request, and a shared lock or
// dlsym's loader lock, taken by every thread at once, costs more than the answer. Plain arrays, so
// that nothing is left to destroy when a thread ends; only found answers are kept, and they stay
// right because nothing is ever unloaded.
constexpr size_t kThreadCacheEntries = 16;

struct CachedLibrary {
    HMODULE module;
    char path[240];
};

struct CachedSymbol {
    HMODULE module;
    FARPROC function;
    char name[56];
};

thread_local CachedLibrary t_libraries[kThreadCacheEntries];
thread_local size_t t_nextLibrary = 0;
thread_local CachedSymbol t_symbols[kThreadCacheEntries];
thread_local size_t t_nextSymbol = 0;

// Copies text into field when it fits with its NUL; false when it does not.
bool copyIfFits(char* field, size_t width, const char* text)
{
    size_t length = strnlen(text, width);
    if (length == width)
        return false;
    memcpy(field, text, length + 1);
    return true;
}

HMODULE cachedLibrary(const char* path)
{
    for (const CachedLibrary& entry : t_libraries) {
        if (entry.module != nullptr && strcmp(entry.path, path) == 0)
            return entry.module;
    }
    return nullptr;
}

void rememberLibrary(const char* path, HMODULE module)
{
    CachedLibrary& entry = t_libraries[t_nextLibrary];
    if (copyIfFits(entry.path, sizeof entry.path, path)) {
        entry.module = module;
        t_nextLibrary = (t_nextLibrary + 1) % kThreadCacheEntries;
    }
}

FARPROC cachedSymbol(HMODULE module, const char* name)
{
    for (const CachedSymbol& entry : t_symbols) {
        if (entry.module == module && strcmp(entry.name, name) == 0)
            return entry.function;
    }
    return nullptr;
}

void rememberSymbol(HMODULE module, const char* name, FARPROC function)
{
    CachedSymbol& entry = t_symbols[t_nextSymbol];
    if (copyIfFits(entry.name, sizeof entry.name, name)) {
        entry.module = module;
        entry.function = function;
        t_nextSymbol = (t_nextSymbol + 1) % kThreadCacheEntries;
    }
}

void fail(DWORD code, const char* text)
{
    t_lastError = code;
    t_loadErrorText = text ? text : "";
}

}  // namespace

HMODULE LoadLibraryA(const char* path)
{
    if (path == nullptr || *path == '\0') {
        fail(ERROR_INVALID_PARAMETER, "no library path given");
        return nullptr;
    }
    if (HMODULE cached = cachedLibrary(path))
        return cached;
    std::string key(path);
    {
        std::shared_lock<std::shared_mutex> hold(g_loadedMutex);
        auto found = loadedLibraries().find(key);
        if (found != loadedLibraries().end()) {
            rememberLibrary(path, found->second);
            return found->second;
        }
    }
    dlerror();
    HMODULE module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* reason = dlerror();
        std::string text = reason ? reason : "dlopen failed";
        fail(loadErrorCode(path, text.c_str()), text.c_str());
        return nullptr;
    }
    {
        std::unique_lock<std::shared_mutex> hold(g_loadedMutex);
        loadedLibraries().emplace(std::move(key), module);
    }
    rememberLibrary(path, module);
    return module;
}

FARPROC GetProcAddress(HMODULE module, const char* name)
{
    if (module == nullptr || name == nullptr) {
        fail(ERROR_INVALID_PARAMETER, "no module or no symbol name given");
        return nullptr;
    }
    if (FARPROC cached = cachedSymbol(module, name))
        return cached;
    dlerror();
    void* symbol = dlsym(module, name);
    const char* reason = dlerror();
    if (symbol == nullptr) {
        fail(ERROR_PROC_NOT_FOUND, reason ? reason : "the symbol's value is null");
        return nullptr;
    }
    FARPROC function;
    static_assert(sizeof function == sizeof symbol, "function and object pointers have one size here");
    memcpy(&function, &symbol, sizeof function);
    rememberSymbol(module, name, function);
    return function;
}

DWORD GetLastError()
{
    return t_lastError;
}

const char* LastLoadErrorText()
{
    return t_loadErrorText.c_str();
}

namespace {

// Environment names and values: units below 0x80 as they are, others as UTF-8.
bool toEnvironmentText(const wchar16* text, std::string& out)
{
    out.clear();
    for (size_t i = 0; text[i]; ++i) {
        wchar16 unit = text[i];
        if (unit < 0x80) {
            out.push_back(static_cast<char>(unit));
        } else if (unit < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (unit >> 6)));
            out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        } else if (unit >= 0xD800 && unit <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            uint32_t code = 0x10000 + ((unit - 0xD800u) << 10) + (text[++i] - 0xDC00u);
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            return false;  // a lone surrogate names nothing
        } else {
            out.push_back(static_cast<char>(0xE0 | (unit >> 12)));
            out.push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (unit & 0x3F)));
        }
    }
    return true;
}

}  // namespace

BOOL SetEnvironmentVariableW(const wchar16* name, const wchar16* value)
{
    std::string narrowName, narrowValue;
    if (name == nullptr || *name == 0 || !toEnvironmentText(name, narrowName) ||
        narrowName.find('=') != std::string::npos || (value != nullptr && !toEnvironmentText(value, narrowValue))) {
        t_lastError = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    int result = value == nullptr ? unsetenv(narrowName.c_str()) : setenv(narrowName.c_str(), narrowValue.c_str(), 1);
    if (result != 0) {
        t_lastError = errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    return TRUE;
}

DWORD GetCurrentProcessId()
{
    return static_cast<DWORD>(getpid());
}

DWORD GetCurrentThreadId()
{
    return static_cast<DWORD>(syscall(SYS_gettid));
}

HRESULT CoInitializeEx(void* reserved, DWORD coInit)
{
    return t_apartmentDepth++ == 0 ? S_OK : S_FALSE;
}

HRESULT CoInitialize(void* reserved)
{
    return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

void CoUninitialize()
{
    if (t_apartmentDepth > 0)
        --t_apartmentDepth;
}

int CoApartmentDepth()
{
    return t_apartmentDepth;
}
