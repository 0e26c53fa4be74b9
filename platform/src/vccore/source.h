// What the files of vccore share among themselves (not exported): the source behind an open vcFile
// and the web source's constructor, so that vcFile reads a local file and an address alike.
#pragma once

#include <stddef.h>
#include <string.h>

#include <string>

#include "platform/vccore.h"

// The bytes of an open file or address, read ahead into pending as the caller asks for them.
struct vcFile::Impl {
    virtual ~Impl() {}
    // Adds what the source has to pending; with wait true, waits until something arrives or the
    // source ends or fails.
    virtual void fill(bool wait) = 0;

    size_t available() const { return pending.size() - position; }
    void consume(char* out, size_t n)
    {
        memcpy(out, pending.data() + position, n);
        position += n;
        if (position == pending.size()) {
            pending.clear();
            position = 0;
        } else if (position > 65536 && position * 2 > pending.size()) {
            pending.erase(0, position);
            position = 0;
        }
    }
    void fail(const std::string& reason)
    {
        if (!failed) {
            failed = true;
            error = reason;
        }
    }
    [[noreturn]] void throwError()
    {
        reported = true;
        throw vtl::Exception(W16("vcFile: %s"), error.c_str());
    }

    std::string pending;
    size_t position = 0;
    bool finished = false;  // no more data will come
    bool failed = false;    // the source broke; error says why
    bool reported = false;  // the failure was thrown once: the caller's loop may end now
    std::string error;
};

namespace vccore {

// The body of an http(s):// address, its status already awaited; failed (with nothing available)
// when the transfer could not start or the answer was refused.
vcFile::Impl* open_web_address(const std::string& address, const vcWebTarget* target);

// Zeroes vcFile::errorLogLocationCalls() (for platform_testing::resetVccore).
void reset_error_log_location_calls();

}  // namespace vccore
