// The installation settings the module uses, checked once when httpd has read its configuration: a
// value that cannot be used as written is reported with what is used instead, rather than taken
// silently.
#include "lifecycle/SettingsCheck.h"

#include <apr_pools.h>

#include "frame/ExceptionGuard.h"
#include "platform/vccore.h"
#include "platform/vtl.h"
#include "platform/vtlCore.h"
#include "text/BaseString.h"

namespace {

bool blank(wchar16 c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The number the text holds when it is nothing but a whole number (blanks around it allowed).
bool whole_number(const vtl::WideString& text, int* value)
{
    const wchar16* end = nullptr;
    *value = vtl::util::stringToInteger(text.c_str(), &end, true);
    if (end == text.c_str())
        return false;
    while (*end != 0 && blank(*end))
        ++end;
    return *end == 0;
}

// COR_MAXCPUS: what the child start-up does with it is LimitCurrentProcessToNCPUs(stringToInteger(text)),
// which leaves the process on every CPU for a number below 1.
bool check_processor_limit()
{
    vtl::WideString text(W16(""));
    vcServerConfig::GetParameter(vtl::COR_MAXCPUS, text, 0);
    if (text.length() == 0)
        return false;
    int number = 0;
    if (whole_number(text, &number) && number >= 1)
        return false;
    const int used = vtl::util::stringToInteger(text.c_str(), nullptr, true);
    if (used >= 1)
        vtl::Exception::warn(W16("COR_MAXCPUS=%ls is not a whole number above 0: each child is limited to %i CPUs"),
                             text.c_str(), used);
    else
        vtl::Exception::warn(W16("COR_MAXCPUS=%ls is not a whole number above 0: the children run on every CPU"),
                             text.c_str());
    return true;
}

// The WSDL fetch's time-outs: vcFile takes a whole number of milliseconds above 0, and its default
// otherwise (platform/vccore.h).
bool check_milliseconds(const wchar16* name, int fallback)
{
    vtl::WideString text(W16(""));
    vcServerConfig::GetParameter(name, text, 0);
    if (text.length() == 0)
        return false;
    int number = 0;
    if (whole_number(text, &number) && number >= 1)
        return false;
    vtl::Exception::warn(W16("%ls=%ls is not a number of milliseconds above 0: %i is used"), name, text.c_str(),
                         fallback);
    return true;
}

}  // namespace

int report_unusable_settings()
{
    int lines = 0;
    lines += check_processor_limit() ? 1 : 0;
    lines += check_milliseconds(W16("COR_HTTP_CONNECT_TIMEOUT_MS"), 5000) ? 1 : 0;
    lines += check_milliseconds(W16("COR_HTTP_TIMEOUT_MS"), 30000) ? 1 : 0;
    return lines;
}

void check_settings_at_start_up(server_rec* server)
{
    // httpd reads its configuration twice when it starts and the first read only checks it: the
    // report waits for the second (and comes again after each restart, which reads it anew).
    static const char kFirstReadKey[] = "apache2gsoap:settings-first-read";
    apr_pool_t* process_pool = server->process->pool;
    void* first_read_seen = nullptr;
    apr_pool_userdata_get(&first_read_seen, kFirstReadKey, process_pool);
    if (first_read_seen == nullptr) {
        // The key is copied into the process pool: this module's text goes away at a restart.
        apr_pool_userdata_set(reinterpret_cast<const void*>(1), kFirstReadKey, apr_pool_cleanup_null, process_pool);
        return;
    }
    end_exceptions(W16("gsoap_post_config"), [] { report_unusable_settings(); });
}
