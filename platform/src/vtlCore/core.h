// What the files of the core library share among themselves (not exported): the wide formatter behind
// every message, the operator's log and the mirror log file.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/vtlCore.h"

namespace vtl {
namespace core {

// A growable 16-bit text on malloc, so that a message can still be built (or fail quietly) when
// memory is short; failed turns true instead of throwing.
struct WideBuffer {
    wchar16* data = nullptr;
    size_t length = 0;
    size_t capacity = 0;
    bool failed = false;

    ~WideBuffer() { free(data); }
    bool grow(size_t more)
    {
        if (failed)
            return false;
        if (length + more + 1 <= capacity)
            return true;
        size_t wanted = capacity ? capacity : 64;
        while (wanted < length + more + 1)
            wanted *= 2;
        void* block = realloc(data, wanted * sizeof(wchar16));
        if (block == nullptr) {
            failed = true;
            return false;
        }
        data = static_cast<wchar16*>(block);
        capacity = wanted;
        return true;
    }
    void put(wchar16 unit)
    {
        if (grow(1)) {
            data[length++] = unit;
            data[length] = 0;
        }
    }
    void put(const wchar16* text, size_t n)
    {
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
    wchar16* release()
    {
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

// Renders a wide format into out (the conversions vtl::Exception documents).
void formatInto(WideBuffer& out, const wchar16* format, va_list args);
// A malloc'd rendering of format and its length; null (length 0) when memory ran out.
wchar16* formatNew(const wchar16* format, va_list args, size_t& length);
// A malloc'd copy of length units and the terminating zero; null for a null text or when memory ran out.
wchar16* copyText(const wchar16* text, size_t length);

// log.cpp: records one message as a line of the log at level ("error", "warn", "trace").
void record(const char* level, const wchar16* text);
void recordFormatted(const char* level, const wchar16* format, va_list args);
bool traceOn();
void forgetTraceSetting();
// Writes all of data, going on after EINTR and short writes; gives up quietly on an error.
void writeAll(int fd, const char* data, size_t size);

// mirror_log.cpp: while the mirror switch is on, appends one finished log line to the mirror log file.
void mirrorLine(const std::string& line);
const char* mirrorPath();
void forgetMirrorPath();

}  // namespace core
}  // namespace vtl
