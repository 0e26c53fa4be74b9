// vtlCore: exceptions and the operator's log, the BaseString allocator, the named mutex across
// processes and the text utilities; also the installation settings the other libraries read.
#include "platform/vtlCore.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/src/internal.h"
#include "platform/testing.h"
#include "text/BaseString.h"

namespace vtl {
namespace detail {

// Holds the base services: settings, message formatting, log recording, exceptions, block
// allocation, a lock across processes and text conversion. A message goes from its format through
// formatInto into a WideBuffer, is then owned by an Exception or a logging call, and is written by
// record as one escaped line. The log path and the trace switch are taken from the settings once
// and kept in atomics until reloadSettings drops them, while setting checks the file on each call.
// The settings file and the lock folder lie under installRoot, which is VENTREL_HOME, else the
// current folder, else ".".
std::string installRoot() {
    const char* home = getenv("VENTREL_HOME");
    if (home != nullptr && *home != '\0')
        return home;
    char buffer[PATH_MAX];
    if (getcwd(buffer, sizeof buffer) != nullptr)
        return buffer;
    return ".";
}

std::string settingsPath() { return installRoot() + "/ventrel.settings"; }

namespace {

std::string trimmed(const std::string& text) {
    const char* space = " \t\r\n\v\f";
    size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// The parsed settings file, kept until the file (path, inode, size or time) changes.
struct SettingsCache {
    // Guards the fields below; lookup holds it while it reparses and while it copies a value out.
    std::mutex mutex;
    std::string path;
    // What stat gave for the file that values was parsed from; it has meaning only while present
    // is true.
    struct stat status = {};
    bool present = false;
    std::unordered_map<std::string, std::string> values;

    static bool same(const struct stat& a, const struct stat& b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
               a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
    }

    // Splits each line at its first '=', so "a = b=c" gives key "a" and value "b=c". A '#' starts
    // a comment only at the front of a line; later in the line it belongs to the value. Lines
    // without '=' or with an empty key are skipped.
    void parse(FILE* file) {
        values.clear();
        // getline allocates this buffer, enlarges it as needed and reuses it for each line, so one
        // free after the loop is enough.
        char* line = nullptr;
        size_t capacity = 0;
        while (getline(&line, &capacity, file) >= 0) {
            std::string text = trimmed(line);
            if (text.empty() || text[0] == '#')
                continue;
            size_t equals = text.find('=');
            if (equals == std::string::npos)
                continue;
            std::string key = trimmed(text.substr(0, equals));
            if (!key.empty())
                values[key] = trimmed(text.substr(equals + 1));  // the last line of a key wins
        }
        free(line);
    }

    bool lookup(const char* key, std::string& value) {
        // The path is worked out on each call, because the environment or the current folder may
        // have changed; a different path forces a new parse below.
        std::string now = settingsPath();
        struct stat current;
        bool exists = stat(now.c_str(), &current) == 0;
        std::lock_guard<std::mutex> hold(mutex);
        // A file that has gone takes its values with it: the next lookup after it comes back
        // parses afresh.
        if (!exists) {
            present = false;
            values.clear();
            return false;
        }
        if (!present || now != path || !same(current, status)) {
            FILE* file = fopen(now.c_str(), "re");
            // The cache is left as it was, still marked with its old status, so the next lookup
            // tries to open the file again.
            if (file == nullptr)
                return false;
            parse(file);
            fclose(file);
            path = now;
            // This status was taken before the file was opened. If the file is altered between the
            // two, the stored status is the older one and the next lookup sees a difference and
            // parses again.
            status = current;
            present = true;
        }
        auto found = values.find(key);
        if (found == values.end())
            return false;
        value = found->second;
        return true;
    }
};

SettingsCache& settingsCache() {
    static SettingsCache* cache = new SettingsCache;  // never destroyed: used until the process ends
    return *cache;
}

}  // namespace

bool setting(const char* key, std::string& value) {
    if (key == nullptr)
        return false;
    return settingsCache().lookup(key, value);
}

// Accepts a whole positive decimal number and nothing else. "5000" gives 5000, while "0", "-1",
// "5000ms" and a number too big for long give the fallback, so callers need no range check of
// their own for zero or negative values.
long settingNumber(const char* key, long fallback) {
    std::string text;
    if (!setting(key, text) || text.empty())
        return fallback;
    char* end = nullptr;
    errno = 0;
    long value = strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || value <= 0)
        return fallback;
    return value;
}

// Turns each 16-bit unit into one byte, without UTF-8 encoding, and refuses units above 0xFF. Null
// text succeeds with an empty result, so callers that need a name must test for empty themselves.
// On false, out holds the units before the refused one.
bool narrowBytes(const wchar16* text, std::string& out) {
    out.clear();
    if (text == nullptr)
        return true;
    for (; *text; ++text) {
        if (*text > 0xFF)
            return false;
        out.push_back(static_cast<char>(*text));
    }
    return true;
}

namespace {

// Splits the code into 6-bit groups behind a lead byte that tells the length: 0xE9 becomes C3 A9,
// and 0x20AC becomes E2 82 AC. Surrogates are not checked here; nextCodePoint has already replaced
// them.
void appendUtf8(std::string& out, uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// The code point at text[i] (a surrogate pair taken whole, a lone surrogate as U+FFFD); i moves on.
uint32_t nextCodePoint(const wchar16* text, size_t& i) {
    uint32_t unit = text[i++];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        // The unit just taken was not zero, so this reads at worst the terminator, which fails the
        // range test below. A lone high surrogate therefore uses up one unit, and the next unit is
        // decoded by itself.
        uint32_t low = text[i];
        if (low >= 0xDC00 && low <= 0xDFFF) {
            ++i;
            // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        return 0xFFFD;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF)
        return 0xFFFD;
    return unit;
}

}  // namespace

std::string toUtf8(const wchar16* text) {
    std::string out;
    if (text == nullptr)
        return out;
    for (size_t i = 0; text[i];)
        appendUtf8(out, nextCodePoint(text, i));
    return out;
}

std::string errnoText(int error) {
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);  // the GNU form returns the text
}

}  // namespace detail

namespace {

// --- formatting -------------------------------------------------------------------------------

// A growable 16-bit text on malloc, so that a message can still be built (or fail quietly) when
// memory is short; failed turns true instead of throwing.
struct WideBuffer {
    // Owned by this object until release hands it over; the block comes from realloc, so whoever
    // receives it must use free.
    wchar16* data = nullptr;
    size_t length = 0;
    // Counted in units, with the place for the terminator included.
    size_t capacity = 0;
    bool failed = false;

    ~WideBuffer() { free(data); }
    // Makes room for more units and a terminator, doubling from 64: with length 60, a request for
    // 10 needs 71 units and takes 128. Once failed is set, later calls are refused, so a text with
    // a gap in the middle is never built.
    bool grow(size_t more) {
        if (failed)
            return false;
        if (length + more + 1 <= capacity)
            return true;
        size_t wanted = capacity ? capacity : 64;
        while (wanted < length + more + 1)
            wanted *= 2;
        void* block = realloc(data, wanted * sizeof(wchar16));
        // A failed realloc leaves the old block valid; data still points to it and the destructor
        // frees it.
        if (block == nullptr) {
            failed = true;
            return false;
        }
        data = static_cast<wchar16*>(block);
        capacity = wanted;
        return true;
    }
    void put(wchar16 unit) {
        if (grow(1)) {
            data[length++] = unit;
            data[length] = 0;
        }
    }
    void put(const wchar16* text, size_t n) {
        // Keeps n small enough that its size in bytes cannot overflow in the arithmetic of grow
        // and memcpy.
        if (n > (PTRDIFF_MAX / sizeof(wchar16)) / 2) {
            failed = true;
            return;
        }
        if (n && grow(n)) {
            memcpy(data + length, text, n * sizeof(wchar16));
            length += n;
            data[length] = 0;
        }
    }
    // Hands the text to the caller, who must free it, and leaves the buffer empty. After a failure
    // it returns null, not the part built so far. An empty text still gets a block, so null means
    // failure and nothing else.
    wchar16* release() {
        if (failed)
            return nullptr;
        if (data == nullptr && !grow(0))
            return nullptr;
        if (length == 0)
            data[0] = 0;
        wchar16* out = data;
        data = nullptr;
        length = capacity = 0;
        return out;
    }
};

// Pads to width, never cuts: text longer than width goes out whole. Padding on the right is made
// of spaces whatever pad says, since zeros after a number would change its value.
void putPadded(WideBuffer& out, const wchar16* text, size_t n, int width, bool left, wchar16 pad) {
    size_t fill = width > 0 && static_cast<size_t>(width) > n ? static_cast<size_t>(width) - n : 0;
    if (!left)
        for (size_t i = 0; i < fill; ++i)
            out.put(pad);
    out.put(text, n);
    if (left)
        for (size_t i = 0; i < fill; ++i)
            out.put(wchar16(' '));
}

void putNumber(WideBuffer& out, unsigned long long magnitude, bool negative, unsigned base, bool upper,
               int width, bool left, bool zero) {
    // Room for the longest case: a 64-bit value has at most 20 decimal digits.
    wchar16 digits[24];
    size_t n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        // Digits come out lowest first, so they are stored from the end of the array backwards.
        // The do loop runs once even for zero, which gives "0" instead of an empty text.
        digits[sizeof digits / sizeof digits[0] - 1 - n++] = static_cast<wchar16>(set[magnitude % base]);
        magnitude /= base;
    } while (magnitude != 0);
    const wchar16* text = digits + (sizeof digits / sizeof digits[0] - n);
    if (negative) {
        // With zero padding the sign must stand before the zeros: -42 with "%05d" puts '-' first
        // and then pads "42" to width 4, giving "-0042". With spaces the sign stays next to the
        // digits, and "%5d" gives "  -42".
        if (zero && !left) {
            out.put(wchar16('-'));
            putPadded(out, text, n, width - 1, false, wchar16('0'));
            return;
        }
        wchar16 signed_text[25];
        signed_text[0] = '-';
        for (size_t i = 0; i < n; ++i)
            signed_text[i + 1] = text[i];
        putPadded(out, signed_text, n + 1, width, left, wchar16(' '));
        return;
    }
    putPadded(out, text, n, width, left, zero && !left ? wchar16('0') : wchar16(' '));
}

// Renders a wide format: %ls (wide text), %s (narrow text), %i %d (int), %u %x %X (unsigned), %c
// and %%, with the flags '-' and '0', a width, and 'l' (long) on the number conversions. A null text
// argument shows as "(null)"; an unknown conversion is copied as it stands and takes no argument.
void formatInto(WideBuffer& out, const wchar16* format, va_list args) {
    // A null format yields an empty text and takes no argument.
    if (format == nullptr)
        return;
    static const wchar16 kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
    for (const wchar16* p = format; *p;) {
        if (*p != '%') {
            const wchar16* start = p;
            while (*p && *p != '%')
                ++p;
            out.put(start, static_cast<size_t>(p - start));
            continue;
        }
        // Remembers the '%', so that an unknown conversion can be copied from here with its flags
        // and width.
        const wchar16* start = p++;
        bool left = false, zero = false;
        for (;; ++p) {
            if (*p == '-')
                left = true;
            else if (*p == '0')
                zero = true;
            else
                break;
        }
        int width = 0;
        // Stops taking digits once width has reached 1000, so width stays at or below 9999 and
        // cannot overflow.
        while (*p >= '0' && *p <= '9' && width < 1000)
            width = width * 10 + (*p++ - '0');
        int longs = 0;
        while (*p == 'l' && longs < 2) {
            ++longs;
            ++p;
        }
        switch (*p) {
        case '%':
            out.put(wchar16('%'));
            break;
        case 's':
            if (longs) {
                const wchar16* text = va_arg(args, const wchar16*);
                if (text == nullptr)
                    text = kNull;
                size_t n = 0;
                while (text[n])
                    ++n;
                putPadded(out, text, n, width, left, wchar16(' '));
            } else {
                // Each byte of a narrow text becomes one unit; it is not decoded as UTF-8. Text
                // with bytes above 0x7F thus keeps its bytes as units 0x80 to 0xFF, which the log
                // later shows as \x escapes.
                const char* text = va_arg(args, const char*);
                if (text == nullptr)
                    text = "(null)";
                size_t n = strlen(text);
                for (size_t i = 0; !left && static_cast<int>(n + i) < width; ++i)
                    out.put(wchar16(' '));
                for (size_t i = 0; i < n; ++i)
                    out.put(static_cast<wchar16>(static_cast<unsigned char>(text[i])));
                for (size_t i = 0; left && static_cast<int>(n + i) < width; ++i)
                    out.put(wchar16(' '));
            }
            break;
        case 'c':
            out.put(static_cast<wchar16>(va_arg(args, int)));
            break;
        case 'd':
        case 'i': {
            // The type read must match what the caller passed: "ll" takes long long, "l" takes
            // long, and no prefix takes int. A mismatch would also upset the arguments that
            // follow.
            long long value = longs == 2 ? va_arg(args, long long) : longs ? va_arg(args, long) : va_arg(args, int);
            // Subtracting in unsigned arithmetic gives the right magnitude for the lowest long
            // long as well, where plain negation would overflow.
            unsigned long long magnitude = value < 0 ? 0ull - static_cast<unsigned long long>(value)
                                                     : static_cast<unsigned long long>(value);
            putNumber(out, magnitude, value < 0, 10, false, width, left, zero);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            unsigned long long value = longs == 2 ? va_arg(args, unsigned long long)
                                       : longs    ? va_arg(args, unsigned long)
                                                  : va_arg(args, unsigned);
            putNumber(out, value, false, *p == 'u' ? 10 : 16, *p == 'X', width, left, zero);
            break;
        }
        default:  // not a conversion of ours: keep the text, consume nothing
            // The format ended inside a conversion, as in "50%". Returning here keeps the step
            // after the switch from moving past the terminator.
            if (*p == 0) {
                out.put(start, static_cast<size_t>(p - start));
                return;
            }
            out.put(start, static_cast<size_t>(p - start + 1));
            break;
        }
        ++p;
    }
}

wchar16* formatNew(const wchar16* format, va_list args, size_t& length) {
    WideBuffer out;
    formatInto(out, format, args);
    // Taken before release, which sets the buffer's length back to 0.
    length = out.length;
    wchar16* text = out.release();
    if (text == nullptr)
        length = 0;
    return text;
}

// Copies length units and the terminator after them, so text must be terminated at exactly that
// index. Returns null for null text or when memory is short; the caller frees the copy.
wchar16* copyText(const wchar16* text, size_t length) {
    if (text == nullptr)
        return nullptr;
    wchar16* copy = static_cast<wchar16*>(malloc((length + 1) * sizeof(wchar16)));
    if (copy != nullptr)
        memcpy(copy, text, (length + 1) * sizeof(wchar16));
    return copy;
}

// --- recording --------------------------------------------------------------------------------

std::atomic<int> g_trace{-1};  // -1: not read from the settings yet

std::mutex g_mirrorPathMutex;
std::atomic<const char*> g_mirrorPath{nullptr};

// The path is worked out once and then read without a lock. The acquire load pairs with the
// release store below, so a thread that sees the pointer also sees the text behind it.
const char* mirrorPath() {
    const char* path = g_mirrorPath.load(std::memory_order_acquire);
    if (path != nullptr)
        return path;
    std::lock_guard<std::mutex> hold(g_mirrorPathMutex);
    // Looked at again under the mutex: another thread may have set the path while this one waited,
    // and a second strdup would replace a pointer already given out.
    path = g_mirrorPath.load(std::memory_order_relaxed);
    if (path == nullptr) {
        std::string value;
        if (!detail::setting("COR_MIRROR_LOG", value) || value.empty())
            value = detail::installRoot() + "/CorvaneError.txt";
        path = strdup(value.c_str());  // kept for the life of the process: callers hold the pointer
        if (path == nullptr)
            return "CorvaneError.txt";
        g_mirrorPath.store(path, std::memory_order_release);
    }
    return path;
}

bool traceOn() {
    int state = g_trace.load(std::memory_order_relaxed);
    if (state < 0) {
        std::string value;
        bool on = detail::setting("COR_TRACE", value) &&
                  (value == "1" || equalsNoCase(value.c_str(), "true") || equalsNoCase(value.c_str(), "on") ||
                   equalsNoCase(value.c_str(), "yes"));
        // The exchange happens only if the state is still -1. A value set in the meantime stays,
        // and the load below picks it up instead of the one computed here.
        int expected = -1;
        g_trace.compare_exchange_strong(expected, on ? 1 : 0);  // SetTrace may have come first
        state = g_trace.load(std::memory_order_relaxed);
    }
    return state == 1;
}

// Printable ASCII goes out as it is and other units up to 0xFF as \x with two hex digits: a tab
// becomes \x09. Units above 0xFF add nothing, so the caller must deal with those itself.
void appendEscapedUnit(std::string& out, wchar16 unit) {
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
void appendMessageText(std::string& out, const wchar16* text) {
    if (text == nullptr)
        return;
    for (size_t i = 0; text[i];) {
        wchar16 unit = text[i];
        if (unit == '\n') {
            out.append(" | ");
            ++i;
        } else if (unit <= 0xFF) {
            appendEscapedUnit(out, unit);
            ++i;
        } else {
            // Holds one unit or a surrogate pair, with a terminator after it, for toUtf8. An
            // unpaired surrogate goes in alone and comes out as U+FFFD.
            wchar16 pair[3] = {unit, 0, 0};
            if (unit >= 0xD800 && unit <= 0xDBFF && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
                pair[1] = text[++i];
            ++i;
            out.append(detail::toUtf8(pair));
        }
    }
}

// write may take just part of the data, so the loop goes on from where it stopped. An interrupted
// call is repeated; another error drops the rest silently, as there is no other place to report
// it.
void writeAll(int fd, const char* data, size_t size) {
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

void record(const char* level, const wchar16* text) {
    // Saved and restored: recording happens inside handlers that may still look at errno.
    int savedErrno = errno;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    char stamp[64];
    size_t n = strftime(stamp, sizeof stamp, "%a %b %d %H:%M:%S", &local);
    char year[16];
    strftime(year, sizeof year, "%Y", &local);
    char prefix[160];
    snprintf(prefix, sizeof prefix, "[%.*s.%06ld %s] [vtl:%s] [pid %ld:tid %ld] ", static_cast<int>(n), stamp,
             now.tv_nsec / 1000, year, level, static_cast<long>(getpid()), static_cast<long>(syscall(SYS_gettid)));
    try {
        // The whole line is built first and handed to write in one piece, which helps to keep
        // lines of different threads and processes from mixing.
        std::string line(prefix);
        appendMessageText(line, text);
        line.push_back('\n');
        writeAll(STDERR_FILENO, line.data(), line.size());
        if (Exception::GetMirrorErrorLog()) {
            // Opened and closed for each message, so a file that was moved or deleted is made anew
            // at the next one. O_APPEND puts each write at the current end, even with several
            // processes writing.
            int fd = open(mirrorPath(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
            if (fd >= 0) {
                writeAll(fd, line.data(), line.size());
                close(fd);
            }
        }
    } catch (const std::bad_alloc&) {
        static const char kLost[] = "[vtl:error] a message was lost: out of memory\n";
        writeAll(STDERR_FILENO, kLost, sizeof kLost - 1);
    }
    errno = savedErrno;
}

void recordFormatted(const char* level, const wchar16* format, va_list args) {
    size_t length = 0;
    wchar16* text = formatNew(format, args, length);
    static const wchar16 kLost[] = {'(', 'o', 'u', 't', ' ', 'o', 'f', ' ', 'm', 'e', 'm', 'o', 'r', 'y', ')', 0};
    // A null text means that formatting ran out of memory; the fixed text is logged in its place,
    // and the free below accepts null.
    record(level, text ? text : kLost);
    free(text);
}

// Shown by what() when an exception has no text of its own, so what() never returns null.
const wchar16 kNoMessage[] = {'O', 'u', 't', ' ', 'o', 'f', ' ', 'm', 'e', 'm', 'o', 'r', 'y', 0};

std::atomic<void* (*)(size_t)> g_allocHook{nullptr};
std::atomic<platform_testing::Fault> g_unlockFault{platform_testing::Fault::None};

}  // namespace

// --- Exception --------------------------------------------------------------------------------

Exception::Exception() : message_(nullptr), length_(0), lines_(0), passes_(0), recorded_(false) {
    message_ = copyText(reinterpret_cast<const wchar16*>(u""), 0);
}

Exception::Exception(const wchar16* format, ...) : message_(nullptr), length_(0), lines_(0), passes_(0),
                                                   recorded_(false) {
    va_list args;
    va_start(args, format);
    message_ = formatNew(format, args, length_);
    va_end(args);
}

// Copies the text, so each object frees its own. The recorded flag travels along: a copy of an
// exception that was already logged is not logged again by clear.
Exception::Exception(const Exception& other)
    : message_(copyText(other.message_, other.length_)), length_(other.message_ ? other.length_ : 0),
      lines_(other.lines_), passes_(other.passes_), recorded_(other.recorded_) {
    if (message_ == nullptr)
        length_ = 0;
}

Exception& Exception::operator=(const Exception& other) {
    if (this != &other) {
        // The new copy is made before the old text is freed. If the copy fails, the counters and
        // the flag are still taken over, and what() gives the out of memory text.
        wchar16* copy = copyText(other.message_, other.length_);
        free(message_);
        message_ = copy;
        length_ = copy ? other.length_ : 0;
        lines_ = other.lines_;
        passes_ = other.passes_;
        recorded_ = other.recorded_;
    }
    return *this;
}

Exception::~Exception() { free(message_); }

void Exception::setMessage(const wchar16* format, ...) {
    va_list args;
    va_start(args, format);
    size_t length = 0;
    // The new text is built before the old one is freed, so an argument may point into the current
    // message, for example what(). The pass count and the recorded flag are left alone; the count
    // of context lines starts again.
    wchar16* text = formatNew(format, args, length);
    va_end(args);
    free(message_);
    message_ = text;
    length_ = length;
    lines_ = 0;
}

void Exception::appendMessage(const wchar16* format, ...) {
    // Old text, line feed and new text are gathered in a separate buffer. A failure at one step
    // makes release return null, so the message is replaced as a whole or not at all, and lines_
    // grows only on success.
    WideBuffer out;
    if (message_ != nullptr)
        out.put(message_, length_);
    out.put(wchar16('\n'));
    va_list args;
    va_start(args, format);
    formatInto(out, format, args);
    va_end(args);
    size_t length = out.length;
    wchar16* text = out.release();
    if (text == nullptr)
        return;  // out of memory: the message stays as it was
    free(message_);
    message_ = text;
    length_ = length;
    ++lines_;
}

int Exception::passOn() { return ++passes_; }

// Logs the message at most once per object, however often it is called. The flag is set before
// recording, and the text itself stays available through what().
void Exception::clear() {
    if (recorded_)
        return;
    recorded_ = true;
    record("error", what());
}

const wchar16* Exception::what() const { return message_ ? message_ : kNoMessage; }

int Exception::contextLines() const { return lines_; }

void Exception::warn(const wchar16* format, ...) {
    va_list args;
    va_start(args, format);
    recordFormatted("warn", format, args);
    va_end(args);
}

void Exception::trace(const wchar16* format, ...) {
    // Checked before formatting, so a trace that is switched off costs little more than an atomic
    // load once the setting has been read.
    if (!traceOn())
        return;
    va_list args;
    va_start(args, format);
    recordFormatted("trace", format, args);
    va_end(args);
}

// Overrides the COR_TRACE setting until reloadSettings puts the state back to unread.
void Exception::SetTrace(bool on) { g_trace.store(on ? 1 : 0); }

const char* Exception::MirrorErrorLogPath() { return mirrorPath(); }

MemoryException::MemoryException(unsigned units, unsigned bytesPerUnit)
    : Exception(), units_(units), bytesPerUnit_(bytesPerUnit) {
    // The highest unsigned value marks a length that could not be expressed; its message leaves
    // the number out and so takes one argument, not two.
    if (units == 0xFFFFFFFFu)
        setMessage(reinterpret_cast<const wchar16*>(u"Out of memory: a string of %u-byte units beyond the size limit"),
                   bytesPerUnit);
    else
        setMessage(reinterpret_cast<const wchar16*>(u"Out of memory: %u units of %u bytes"), units, bytesPerUnit);
}

// --- AllocBase --------------------------------------------------------------------------------

void* AllocBase::_alloc(size_t bytes) {
    void* (*hook)(size_t) = g_allocHook.load(std::memory_order_relaxed);
    if (hook != nullptr)
        return hook(bytes);
    return malloc(bytes ? bytes : 1);
}

// Uses free whether or not a hook made the block, so a hook must return memory that came from
// malloc, or null.
void AllocBase::_free(void* block) { free(block); }

void AllocBase::setAllocHook(void* (*hook)(size_t bytes)) { g_allocHook.store(hook); }

// --- AutoMutex --------------------------------------------------------------------------------

namespace {

// A file name of [A-Za-z0-9._-] for the mutex name; a replaced unit, a leading '.' or a cut adds
// the FNV-1a hash of the whole name so that different names stay different files.
std::string lockFileName(const wchar16* name) {
    const size_t kMax = 100;
    std::string out;
    bool changed = false;
    // The FNV-1a start value. Both bytes of each unit go into the hash, low byte first, and
    // hashing goes on past the cut at 100 characters, so long names that differ only at the end
    // get different hashes.
    uint32_t hash = 2166136261u;
    size_t count = 0;
    for (const wchar16* p = name; p && *p; ++p, ++count) {
        hash = (hash ^ (*p & 0xFF)) * 16777619u;
        hash = (hash ^ (*p >> 8)) * 16777619u;
        if (out.size() >= kMax) {
            changed = true;
            continue;
        }
        wchar16 u = *p;
        // A '.' is replaced only at the front, so the file is never hidden and never "." or "..".
        // For example "site.a" gives "site.a.lock", while "a/b" gives "a_b-" followed by eight hex
        // digits and ".lock".
        bool safe = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' ||
                    u == '-' || (u == '.' && !out.empty());
        out.push_back(safe ? static_cast<char>(u) : '_');
        changed = changed || !safe;
    }
    // A null or empty name shares one file. The added hash keeps it apart from a mutex that is
    // really called "unnamed", whose file is "unnamed.lock".
    if (count == 0) {
        out = "unnamed";
        changed = true;
    }
    if (changed) {
        char suffix[16];
        snprintf(suffix, sizeof suffix, "-%08x", hash);
        out += suffix;
    }
    return out + ".lock";
}

int openLockFile(const char* path) {
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EACCES)
        fd = open(path, O_RDONLY | O_CLOEXEC);  // made by another account: reading is enough for flock
    return fd;
}

// True when fd is still the file at path (a destroyed holder may have removed or replaced it).
bool stillAtPath(int fd, const char* path) {
    struct stat open_file, at_path;
    return fstat(fd, &open_file) == 0 && stat(path, &at_path) == 0 && open_file.st_dev == at_path.st_dev &&
           open_file.st_ino == at_path.st_ino;
}

// Throws the kind of failure asked for. None and kinds without a case of their own return
// normally, so callers can pass the value on without a test.
void throwFault(platform_testing::Fault fault, const wchar16* what) {
    switch (fault) {
    case platform_testing::Fault::VentrelException:
        throw Exception(reinterpret_cast<const wchar16*>(u"%ls: injected failure"), what);
    case platform_testing::Fault::BadAlloc:
        throw std::bad_alloc();
    case platform_testing::Fault::Other:
        throw std::runtime_error("injected failure");
    default:
        break;
    }
}

}  // namespace

// Prepares the lock file but does not take the lock; that is left to lock or tryLock. Throws when
// the folder or the file cannot be made.
AutoMutex::AutoMutex(const wchar16* name) : path_(nullptr), fd_(-1), locked_(false) {
    std::string folder = detail::installRoot() + "/run";
    // An existing folder is the normal case after the first use. mkdir makes one level, so the
    // install root itself must exist.
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        // Kept at once, since building the message calls functions that may change errno.
        int error = errno;
        throw Exception(reinterpret_cast<const wchar16*>(u"vtl::AutoMutex: cannot make the folder %s: %s"),
                        folder.c_str(), detail::errnoText(error).c_str());
    }
    std::string path = folder + "/" + lockFileName(name);
    fd_ = openLockFile(path.c_str());
    if (fd_ < 0) {
        int error = errno;
        throw Exception(reinterpret_cast<const wchar16*>(u"vtl::AutoMutex: cannot open the lock file %s: %s"),
                        path.c_str(), detail::errnoText(error).c_str());
    }
    path_ = strdup(path.c_str());
    if (path_ == nullptr) {
        // A constructor that throws gets no destructor call, so the descriptor has to be closed
        // here.
        close(fd_);
        throw std::bad_alloc();
    }
}

AutoMutex::~AutoMutex() {
    if (fd_ >= 0) {
        // If this object does not hold the lock, it tries to get it without waiting. Failure means
        // that someone else is using the file, which then stays for them to remove.
        bool held = locked_ || flock(fd_, LOCK_EX | LOCK_NB) == 0;
        // A file at the path that is not ours belongs to a newer group of users; removing it would
        // split them over two files.
        if (held && stillAtPath(fd_, path_))
            unlink(path_);  // while held: a process waiting on it finds the file gone and opens anew
        // Closing also gives up the flock, so no separate unlock is needed.
        close(fd_);
    }
    free(path_);
}

// Waits as long as it takes. A second call on a locked object returns at once and is not counted,
// so a single unlock sets it free.
void AutoMutex::lock() {
    if (locked_)
        return;
    for (;;) {
        if (flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR)
                continue;
            int error = errno;
            throw Exception(reinterpret_cast<const wchar16*>(u"vtl::AutoMutex: cannot lock %s: %s"), path_,
                            detail::errnoText(error).c_str());
        }
        // Having the flock is not enough: on a file that was unlinked, another process could hold
        // the lock of the new file at the same path, and both would believe they were alone.
        if (stillAtPath(fd_, path_))
            break;
        // The holder we waited for removed the file: the lock now lives on a new file at the path.
        int fd = openLockFile(path_);
        if (fd < 0) {
            int error = errno;
            throw Exception(reinterpret_cast<const wchar16*>(u"vtl::AutoMutex: cannot open the lock file %s: %s"),
                            path_, detail::errnoText(error).c_str());
        }
        // The new file is open before the old one is closed, so fd_ stays valid if the opening
        // fails. Its lock is not held yet, hence another round of the loop.
        close(fd_);
        fd_ = fd;
    }
    locked_ = true;
}

bool AutoMutex::tryLock() {
    if (locked_)
        return true;
    // Bounded, so the call returns even if the file keeps being replaced. An interrupted flock
    // also uses up an attempt.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR)
                continue;
            // The lock being held elsewhere and other flock errors look the same to the caller.
            return false;
        }
        if (stillAtPath(fd_, path_)) {
            locked_ = true;
            return true;
        }
        int fd = openLockFile(path_);
        if (fd < 0)
            return false;
        close(fd_);
        fd_ = fd;
    }
    return false;
}

void AutoMutex::unlock() {
    // The exchange takes the fault and clears it in one step, so one unlock fails and the next
    // works. The throw comes before flock, which leaves the lock held.
    platform_testing::Fault fault = g_unlockFault.exchange(platform_testing::Fault::None);
    throwFault(fault, reinterpret_cast<const wchar16*>(u"vtl::AutoMutex::unlock"));
    if (!locked_)
        return;
    // The file stays at the path for the next lock; the destructor is what removes it.
    flock(fd_, LOCK_UN);
    locked_ = false;
}

// --- util -------------------------------------------------------------------------------------

namespace util {

void ConvertUTF8toString(BaseString<wchar16>& out, const char* text) {
    // Collected apart from out, which is assigned only at the end, so invalid input throws and
    // leaves out unchanged.
    std::u16string units;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : "");
    const unsigned char* begin = p;
    // Enough for the whole text: no UTF-8 sequence gives more units than it has bytes.
    units.reserve(strlen(reinterpret_cast<const char*>(p)));
    while (*p) {
        unsigned char lead = *p;
        if (lead < 0x80) {
            units.push_back(lead);
            ++p;
            continue;
        }
        int extra;
        uint32_t code, minimum;
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1, code = lead & 0x1F, minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            // For E2 82 AC the lead leaves 2; adding the six low bits of each following byte gives
            // 0x82 and then 0x20AC.
            extra = 2, code = lead & 0x0F, minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3, code = lead & 0x07, minimum = 0x10000;
        } else {
            // 80-BF: a continuation without a lead; C0, C1: always overlong; F5-FF: beyond U+10FFFF.
            throw Exception(reinterpret_cast<const wchar16*>(u"Invalid UTF-8: byte 0x%x at offset %u cannot start a character"),
                            static_cast<unsigned>(lead), static_cast<unsigned>(p - begin));
        }
        for (int i = 1; i <= extra; ++i) {
            // The terminating zero is not a continuation byte either, so a text cut short throws
            // here and is not read past its end.
            if ((p[i] & 0xC0) != 0x80)
                throw Exception(reinterpret_cast<const wchar16*>(u"Invalid UTF-8: truncated sequence at offset %u"),
                                static_cast<unsigned>(p - begin));
            code = (code << 6) | (p[i] & 0x3F);
        }
        // Each length has a lowest code. E0 80 80 would decode to 0, which is below 0x800, and is
        // refused because a character must have one spelling.
        if (code < minimum)
            throw Exception(reinterpret_cast<const wchar16*>(u"Invalid UTF-8: overlong form at offset %u"),
                            static_cast<unsigned>(p - begin));
        if (code >= 0xD800 && code <= 0xDFFF)
            throw Exception(reinterpret_cast<const wchar16*>(u"Invalid UTF-8: surrogate 0x%x at offset %u"), code,
                            static_cast<unsigned>(p - begin));
        if (code > 0x10FFFF)
            throw Exception(reinterpret_cast<const wchar16*>(u"Invalid UTF-8: code point 0x%x above 0x10ffff at offset %u"),
                            code, static_cast<unsigned>(p - begin));
        if (code >= 0x10000) {
            code -= 0x10000;
            // U+1F600 less 0x10000 is 0xF600; its upper ten bits give D83D and its lower ten DE00.
            units.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(code));
        }
        p += extra + 1;
    }
    out.assign(reinterpret_cast<const wchar16*>(units.c_str()));
}

// Leaves letters, digits and - . _ ~ as they are and writes the rest as the hex of their UTF-8
// bytes: a space becomes %20, '/' becomes %2F and U+00E9 becomes %C3%A9. With allowPercent a '%'
// stays, so text that is already encoded is not encoded twice. Null content gives an empty result.
BaseString<wchar16> urlEncode(const BaseString<wchar16>& text, bool allowPercent) {
    static const char hex[] = "0123456789ABCDEF";
    std::u16string out;
    const wchar16* units = text.c_str();
    if (units != nullptr) {
        std::string bytes;
        for (size_t i = 0; units[i];) {
            wchar16 unit = units[i];
            bool plain = (unit >= 'A' && unit <= 'Z') || (unit >= 'a' && unit <= 'z') || (unit >= '0' && unit <= '9') ||
                         unit == '-' || unit == '.' || unit == '_' || unit == '~' || (allowPercent && unit == '%');
            if (plain) {
                out.push_back(static_cast<char16_t>(unit));
                ++i;
                continue;
            }
            bytes.clear();
            wchar16 one[3] = {unit, 0, 0};
            // A pair has to be encoded together: taken one by one, its halves would each turn into
            // U+FFFD.
            if (unit >= 0xD800 && unit <= 0xDBFF && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
                one[1] = units[++i];
            ++i;
            bytes = detail::toUtf8(one);
            for (unsigned char byte : bytes) {
                out.push_back(u'%');
                out.push_back(static_cast<char16_t>(hex[byte >> 4]));
                out.push_back(static_cast<char16_t>(hex[byte & 0xF]));
            }
        }
    }
    return BaseString<wchar16>(reinterpret_cast<const wchar16*>(out.c_str()));
}

namespace {
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
}  // namespace

// Decodes in one pass, so "%2541" gives "%41" and not "A". A '%' without two hex digits is copied
// as it stands, and '+' is not turned into a space.
BaseString<char> urlDecode(const char* text) {
    std::string out;
    if (text != nullptr) {
        out.reserve(strlen(text));
        for (const char* p = text; *p; ++p) {
            if (*p == '%') {
                int high = hexValue(p[1]);
                // The second digit is read only when the first is valid, so a '%' at the very end
                // does not lead past the terminator.
                int low = high < 0 ? -1 : hexValue(p[2]);
                // "%00" stays as text, because a zero byte would end the result early when it is
                // built from c_str().
                if (low >= 0 && (high | low) != 0) {
                    out.push_back(static_cast<char>(high * 16 + low));
                    p += 2;
                    continue;
                }
            }
            out.push_back(*p);
        }
    }
    return BaseString<char>(out.c_str());
}

// Reads a decimal number with an optional sign and limits it to the range of int. end receives the
// first unit not used; without digits it gets the start of text, before skipped spaces and sign,
// which lets a caller tell "no number" from 0.
int stringToInteger(const wchar16* text, const wchar16** end, bool skipSpace) {
    if (text == nullptr) {
        if (end != nullptr)
            *end = text;
        return 0;
    }
    const wchar16* p = text;
    if (skipSpace)
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
            ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    const wchar16* digits = p;
    long long value = 0;
    // The magnitude is limited, not the signed value: 2147483648 for negative numbers, one less
    // for positive ones.
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // At the limit the value stops growing while the remaining digits are still passed over.
        // "2147483648" goes from 214748364 to 2147483648 and is cut to 2147483647; the product
        // stays far inside long long.
        if (value < limit)
            value = value * 10 + (*p - '0');
        if (value > limit)
            value = limit;
    }
    if (p == digits) {
        if (end != nullptr)
            *end = text;
        return 0;
    }
    if (end != nullptr)
        *end = p;
    return static_cast<int>(negative ? -value : value);
}

}  // namespace util
}  // namespace vtl

// --- test controls ----------------------------------------------------------------------------

namespace platform_testing {

void failNextUnlock(Fault fault) { vtl::g_unlockFault.store(fault); }

// Forgets the values derived from the settings, so the next use reads them again. The parsed file
// needs no reset, because lookup notices a change by itself.
void reloadSettings() {
    vtl::g_trace.store(-1);
    std::lock_guard<std::mutex> hold(vtl::g_mirrorPathMutex);
    // The old text stays allocated (and reachable): a caller may still hold the pointer.
    static std::vector<const char*>* retired = new std::vector<const char*>;
    if (const char* old = vtl::g_mirrorPath.exchange(nullptr))
        retired->push_back(old);
}

// Brings faults, the allocation hook and the mirror log back to their starting state and then
// reloads the settings, which also undoes SetTrace.
void resetVtlCore() {
    vtl::g_unlockFault.store(Fault::None);
    vtl::AllocBase::setAllocHook(nullptr);
    vtl::Exception::ShareMirrorErrorLog(nullptr);
    vtl::Exception::SetMirrorErrorLog(false);
    reloadSettings();
}

}  // namespace platform_testing
