// The operator's log: each message one line on standard error (httpd's error log) and, while the switch
// is on, in the mirror log; vtl::Exception's warnings and trace lines.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>

#include "platform/src/internal.h"
#include "platform/src/vtlCore/core.h"
#include "text/TextFunctions.h"

namespace vtl {
namespace core {
namespace {

// Turns messages into stamped single lines, writes them to standard error and passes the same line
// to mirrorLine. Exception::warn and Exception::trace format through recordFormatted, which ends
// in record. Tracing first asks traceOn, which reads COR_TRACE on first use and caches the answer
// in g_trace as 0 or 1. SetTrace overwrites that cache, and forgetTraceSetting empties it so that
// the setting is read again.
std::atomic<int> g_trace{-1};  // -1: not read from the settings yet

// Writes control and high bytes as \x and two digits, so a tab becomes \x09. Units above 0xFF add
// nothing here; appendMessageText sends those through toUtf8.
void appendEscapedUnit(std::string& out, wchar16 unit)
{
    static const char hex[] = "0123456789abcdef";
    if (unit >= 0x20 && unit < 0x7F) {
        out.push_back(static_cast<char>(unit));
    } else if (unit <= 0xFF) {
        out.push_back('\\');
        out.push_back('x');
        out.push_back(hex[unit >> 4]);
        out.push_back(hex[unit & 0xF]);
    }
}

// Appends one message (its lines joined by " | ") to a log line, escaped.
void appendMessageText(std::string& out, const wchar16* text)
{
    if (text == nullptr)
        return;
    for (size_t i = 0; text[i];) {
        wchar16 unit = text[i];
        // Tested before the escaping, which would otherwise turn the line break into \x0a.
        if (unit == '\n') {
            out.append(" | ");
            ++i;
        } else if (unit <= 0xFF) {
            appendEscapedUnit(out, unit);
            ++i;
        } else {
            // Holds one unit or a surrogate pair plus the terminator that toUtf8 needs.
            wchar16 pair[3] = {unit, 0, 0};
            if (unit >= 0xD800 && unit <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
                pair[1] = text[++i];
            ++i;
            out.append(detail::toUtf8(pair));
        }
    }
}

}  // namespace

// Continues after short writes and interrupted calls. Any other error drops the rest silently, as
// there is nowhere left to report it.
void writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

bool traceOn()
{
    int state = g_trace.load(std::memory_order_relaxed);
    if (state < 0) {
        std::string value;
        bool on = detail::setting("COR_TRACE", value) &&
                  (value == "1" || equalsNoCase(value.c_str(), "true") || equalsNoCase(value.c_str(), "on") ||
                   equalsNoCase(value.c_str(), "yes"));
        int expected = -1;
        g_trace.compare_exchange_strong(expected, on ? 1 : 0);  // SetTrace may have come first
        // Read again so that the answer follows a SetTrace that won the exchange.
        state = g_trace.load(std::memory_order_relaxed);
    }
    return state == 1;
}

// Also discards a value set by SetTrace, not just one read from the settings.
void forgetTraceSetting()
{
    g_trace.store(-1);
}

void record(const char* level, const wchar16* text)
{
    // Saved and restored: recording happens inside handlers that may still look at errno.
    int savedErrno = errno;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char stamp[64];
    size_t n = strftime(stamp, sizeof stamp, "%a %b %d %H:%M:%S", &local);
    // The year is formatted separately because the microseconds stand between the seconds and the
    // year.
    char year[16];
    strftime(year, sizeof year, "%Y", &local);
    char prefix[160];
    snprintf(prefix, sizeof prefix, "[%.*s.%06ld %s] [vtl:%s] [pid %ld:tid %ld] ", static_cast<int>(n), stamp,
             now.tv_nsec / 1000, year, level, static_cast<long>(getpid()), static_cast<long>(syscall(SYS_gettid)));
    try {
        // The line is completed before writing, so it normally goes out in a single write and does
        // not mix with other processes' lines.
        std::string line(prefix);
        appendMessageText(line, text);
        line.push_back('\n');
        writeAll(STDERR_FILENO, line.data(), line.size());
        mirrorLine(line);
    } catch (const std::bad_alloc&) {
        // A static text needs no allocation, so it can still be written when memory has run out.
        static const char kLost[] = "[vtl:error] a message was lost: out of memory\n";
        writeAll(STDERR_FILENO, kLost, sizeof kLost - 1);
    }
    errno = savedErrno;
}

void recordFormatted(const char* level, const wchar16* format, va_list args)
{
    size_t length = 0;
    wchar16* text = formatNew(format, args, length);
    static const wchar16 kLost[] = {'(', 'o', 'u', 't', ' ', 'o', 'f', ' ', 'm', 'e', 'm', 'o', 'r', 'y', ')', 0};
    // Even when formatting fails, a line with the right level is logged.
    record(level, text ? text : kLost);
    free(text);
}

}  // namespace core

void Exception::warn(const wchar16* format, ...)
{
    va_list args;
    va_start(args, format);
    core::recordFormatted("warn", format, args);
    va_end(args);
}

void Exception::trace(const wchar16* format, ...)
{
    // Checked before formatting, so a trace call costs little while tracing is off.
    if (!core::traceOn())
        return;
    va_list args;
    va_start(args, format);
    core::recordFormatted("trace", format, args);
    va_end(args);
}

void Exception::SetTrace(bool on)
{
    core::g_trace.store(on ? 1 : 0);
}

}  // namespace vtl
