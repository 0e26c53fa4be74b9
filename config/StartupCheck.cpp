// Trying the configured service libraries once at start-up. The libraries are loaded in a child
// process of their own, which then ends: the server process never holds them, so nothing of what
// requests do changes (they load their libraries as before and decline a section whose library
// fails). Sweeps repeat while one loads something, as the request-time loader does, so a library that
// needs another configured one is not reported. Each path that still fails gets one line with the
// system's reason; so does a library without the entry point, and one whose struct soap the module
// cannot serve (see context/ContextLayout.h). The child first becomes httpd's User and Group, as
// the serving children are: a library's constructors run with no more rights there than when it
// serves, never as the root parent (when that cannot be done, nothing is loaded and one line says why).
#include "config/StartupCheck.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <apr_tables.h>
#include <http_config.h>
#include <http_core.h>
#include <unixd.h>

#include "apache2gsoap/service.h"
#include "context/ContextLayout.h"
#include "platform/vtlCore.h"
#include "platform/win32.h"

namespace {

apr_array_header_t* g_paths = nullptr;  // the SOAPLibrary paths of the configuration being read

apr_status_t forget_paths(void*)
{
    g_paths = nullptr;
    return APR_SUCCESS;
}

// Whether the module can serve the struct soap of the library's own slots; one line when it cannot.
bool layout_served(HMODULE handle, const char* path)
{
    ServiceInterface slots{};
    reinterpret_cast<apache_init_soap_interface_fn>(GetProcAddress(handle, "apache_init_soap_interface"))(&slots);
    if (slots.soap_init == nullptr)
        return true;
    const auto* fields =
        reinterpret_cast<const SoapContextFields*>(GetProcAddress(handle, APACHE_SOAP_CONTEXT_FIELDS_NAME));
    const auto* tables =
        reinterpret_cast<const SoapContextLayout*>(GetProcAddress(handle, APACHE_SOAP_CONTEXT_LAYOUT_NAME));
    ContextLayout layout{};
    char differs[512] = "";
    if (context_layout_of(fields, tables, &layout, differs, sizeof differs) &&
        confirm_context_layout(slots, layout, differs, sizeof differs))
        return true;
    vtl::Exception::warn(W16("SOAPLibrary \"%s\" was built with a struct soap the module cannot serve: %s"), path,
                         differs);
    return false;
}

// Makes this process httpd's User with its Group and that user's supplementary groups, as httpd
// does for its children, when it runs as root; then confirms that no id is root's and that root
// cannot be taken back. false with the reason in why.
bool become_httpd_user(char* why, size_t size)
{
    const uid_t uid = ap_unixd_config.user_id;
    const gid_t gid = ap_unixd_config.group_id;
    const char* name = ap_unixd_config.user_name != nullptr ? ap_unixd_config.user_name : "";
    if (getuid() == 0 || geteuid() == 0) {
        if (uid == 0 || uid == static_cast<uid_t>(-1) || gid == 0 || gid == static_cast<gid_t>(-1)) {
            snprintf(why, size, "httpd's User \"%s\" (uid %ld) and Group (gid %ld) must be an account other than root",
                     name, static_cast<long>(uid), static_cast<long>(gid));
            return false;
        }
        // "#33" names the user by number; its supplementary groups are those of the account's name.
        const struct passwd* account = name[0] == '#' ? getpwuid(uid) : nullptr;
        const char* account_name = name[0] == '#' ? (account != nullptr ? account->pw_name : nullptr) : name;
        if (setgid(gid) != 0 || (account_name != nullptr ? initgroups(account_name, gid) : setgroups(1, &gid)) != 0 ||
            setuid(uid) != 0) {
            snprintf(why, size, "cannot become httpd's User \"%s\" (uid %ld, gid %ld): %s", name,
                     static_cast<long>(uid), static_cast<long>(gid), strerror(errno));
            return false;
        }
    }
    if (getuid() == 0 || geteuid() == 0 || getgid() == 0 || getegid() == 0) {
        snprintf(why, size, "the check would run as root (uid %ld, euid %ld, gid %ld, egid %ld)",
                 static_cast<long>(getuid()), static_cast<long>(geteuid()), static_cast<long>(getgid()),
                 static_cast<long>(getegid()));
        return false;
    }
    if (setuid(0) == 0 || seteuid(0) == 0) {
        snprintf(why, size, "root could be taken back after becoming httpd's User \"%s\"", name);
        return false;
    }
    return true;
}

// What the child process does; it reports and ends without returning.
[[noreturn]] void try_libraries(const std::vector<const char*>& paths)
{
    char why[512];
    if (!become_httpd_user(why, sizeof why)) {
        vtl::Exception::warn(W16("SOAPLibrary check at start-up skipped, no library loaded: %s"), why);
        fflush(stderr);
        _exit(1);
    }
    std::vector<HMODULE> handles(paths.size(), nullptr);
    for (bool loaded_some = true; loaded_some;) {
        loaded_some = false;
        for (size_t i = 0; i < paths.size(); ++i) {
            if (handles[i] == nullptr && (handles[i] = LoadLibraryA(paths[i])) != nullptr)
                loaded_some = true;
        }
    }
    int failed = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
        if (handles[i] == nullptr) {
            LoadLibraryA(paths[i]);  // once more, for this path's own reason
            const char* reason = LastLoadErrorText();
            const size_t length = strlen(paths[i]);
            if (strncmp(reason, paths[i], length) == 0 && strncmp(reason + length, ": ", 2) == 0)
                reason += length + 2;  // the system's text begins with the path the line names
            vtl::Exception::warn(W16("SOAPLibrary \"%s\" cannot be loaded: %s"), paths[i], reason);
            ++failed;
        } else if (GetProcAddress(handles[i], "apache_init_soap_interface") == nullptr) {
            vtl::Exception::warn(W16("SOAPLibrary \"%s\" has no apache_init_soap_interface entry point"), paths[i]);
            ++failed;
        } else if (!layout_served(handles[i], paths[i])) {
            ++failed;
        }
    }
    fflush(stderr);
    _exit(failed == 0 ? 0 : 1);
}

void check_libraries()
{
    if (g_paths == nullptr || g_paths->nelts == 0)
        return;
    std::vector<const char*> paths;
    for (int i = 0; i < g_paths->nelts; ++i) {
        const char* path = APR_ARRAY_IDX(g_paths, i, const char*);
        bool seen = false;
        for (const char* earlier : paths)
            seen = seen || strcmp(earlier, path) == 0;
        if (!seen)
            paths.push_back(path);
    }
    fflush(stderr);
    pid_t child = fork();
    if (child == 0)
        try_libraries(paths);
    if (child < 0) {
        vtl::Exception::warn(W16("SOAPLibrary check at start-up skipped: fork failed"));
        return;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

void startup_check_note_library(apr_pool_t* pconf, const char* path)
{
    if (g_paths == nullptr) {
        g_paths = apr_array_make(pconf, 4, sizeof(const char*));
        apr_pool_cleanup_register(pconf, nullptr, forget_paths, apr_pool_cleanup_null);
    }
    APR_ARRAY_PUSH(g_paths, const char*) = path;
}

extern "C" int gsoap_check_libraries_at_start(apr_pool_t*, apr_pool_t*, apr_pool_t*, server_rec* s)
{
    // httpd reads its configuration twice when it starts; the first pass only checks it. The
    // process pool lives through both (and through restarts, which then check each time).
    static const char kKey[] = "apache2gsoap.first_configuration_read";
    void* seen = nullptr;
    apr_pool_userdata_get(&seen, kKey, s->process->pool);
    if (seen == nullptr) {
        apr_pool_userdata_set(reinterpret_cast<void*>(1), kKey, apr_pool_cleanup_null, s->process->pool);
        return OK;
    }
    check_libraries();
    return OK;
}

extern "C" void gsoap_check_libraries_at_test(apr_pool_t*, server_rec*)
{
    check_libraries();
}
