// vtl::Exception's message (built, extended, copied and recorded once) and MemoryException.
#include <stdarg.h>
#include <stdlib.h>

#include "platform/vtlCore.h"
#include "platform/src/vtlCore/core.h"

namespace vtl {
namespace {

// Keeps each exception's text in a malloc'd buffer that the object owns, with its length in units
// and counters beside it. The constructors, setMessage and appendMessage get new text from core,
// and a null message_ means that allocation failed, which what() answers with the fixed text here.
// A handler ends with clear(), which hands what() to the log.
const wchar16 kNoMessage[] = {'O', 'u', 't', ' ', 'o', 'f', ' ', 'm', 'e', 'm', 'o', 'r', 'y', 0};

}  // namespace

Exception::Exception() : message_(nullptr), length_(0), lines_(0), passes_(0), recorded_(false)
{
    message_ = core::copyText(reinterpret_cast<const wchar16*>(u""), 0);
}

Exception::Exception(const wchar16* format, ...)
    : message_(nullptr), length_(0), lines_(0), passes_(0), recorded_(false)
{
    va_list args;
    va_start(args, format);
    message_ = core::formatNew(format, args, length_);
    va_end(args);
}

// The recorded flag travels with the copy, so a copy taken after clear() is not logged a second
// time.
Exception::Exception(const Exception& other)
    : message_(core::copyText(other.message_, other.length_)), length_(other.message_ ? other.length_ : 0),
      lines_(other.lines_), passes_(other.passes_), recorded_(other.recorded_)
{
    if (message_ == nullptr)
        length_ = 0;
}

Exception& Exception::operator=(const Exception& other)
{
    if (this != &other) {
        wchar16* copy = core::copyText(other.message_, other.length_);
        free(message_);
        message_ = copy;
        length_ = copy ? other.length_ : 0;
        lines_ = other.lines_;
        passes_ = other.passes_;
        recorded_ = other.recorded_;
    }
    return *this;
}

Exception::~Exception()
{
    free(message_);
}

void Exception::setMessage(const wchar16* format, ...)
{
    va_list args;
    va_start(args, format);
    size_t length = 0;
    wchar16* text = core::formatNew(format, args, length);
    va_end(args);
    // Freed only after formatting, so the arguments may point into the old message, as what()
    // does.
    free(message_);
    message_ = text;
    length_ = length;
    lines_ = 0;
}

void Exception::appendMessage(const wchar16* format, ...)
{
    core::WideBuffer out;
    if (message_ != nullptr)
        out.put(message_, length_);
    // Each call adds one newline and one to lines_, even when the added text holds newlines of its
    // own.
    out.put(wchar16('\n'));
    va_list args;
    va_start(args, format);
    core::formatInto(out, format, args);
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

int Exception::passOn()
{
    return ++passes_;
}

void Exception::clear()
{
    if (recorded_)
        return;
    // Only the flag changes: the message stays readable through what() after recording.
    recorded_ = true;
    core::record("error", what());
}

const wchar16* Exception::what() const
{
    return message_ ? message_ : kNoMessage;
}

int Exception::contextLines() const
{
    return lines_;
}

MemoryException::MemoryException(unsigned units, unsigned bytesPerUnit)
    : Exception(), units_(units), bytesPerUnit_(bytesPerUnit)
{
    // The largest unsigned value marks a size over the limit rather than a real count, so it is
    // not printed.
    if (units == 0xFFFFFFFFu)
        setMessage(reinterpret_cast<const wchar16*>(u"Out of memory: a string of %u-byte units beyond the size limit"),
                   bytesPerUnit);
    else
        setMessage(reinterpret_cast<const wchar16*>(u"Out of memory: %u units of %u bytes"), units, bytesPerUnit);
}

}  // namespace vtl
