// vtlCore: the Ventrel core runtime as this module imports it: exceptions and logging, the allocator
// behind BaseString, a named mutex across processes and a few text utilities.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__GNUC__)
#define VTL_EXPORT __attribute__((visibility("default")))
#else
#define VTL_EXPORT
#endif

// Wide texts are 16-bit units, as on the platform the libraries come from.
typedef unsigned short wchar16;

// A wide literal: W16("text") gives a const wchar16* to a static 16-bit text.
#define W16(literal) (reinterpret_cast<const wchar16*>(u"" literal))

namespace vtl {

template <typename T>
class BaseString;

// Records messages for the operator. Every message is one line on standard error (httpd's error log)
// with time, process and level; while the mirror switch is on, also in the mirror log file.
// Formats are wide printf-like texts; the conversions understood are %ls (wide text), %s (narrow
// text), %i, %d, %u, %x and %%.
class VTL_EXPORT Exception {
public:
    explicit Exception(const wchar16* format, ...);
    Exception(const Exception& other);
    Exception& operator=(const Exception& other);
    virtual ~Exception();

    // Adds one line of context to the message.
    void appendMessage(const wchar16* format, ...);
    // Called on a caught exception before a copy of it is thrown on; marks it as passed on and
    // returns how often it has been passed on so far.
    virtual int passOn();
    // The last call on an exception a top-level handler has finished with: records the whole
    // message (all lines) as one error line. Recording happens once per exception object.
    void clear();
    // The message, its lines separated by "\n"; never null.
    const wchar16* what() const;
    // Number of lines appended after the first.
    int contextLines() const;
    int passes() const { return passes_; }
    bool recorded() const { return recorded_; }

    static void warn(const wchar16* format, ...);
    // Trace lines are recorded only while tracing is on (setting COR_TRACE=1 or SetTrace(true)).
    static void trace(const wchar16* format, ...);
    static void SetTrace(bool on);

    static void SetMirrorErrorLog(bool on);
    static bool GetMirrorErrorLog();
    // From now on the switch is the int at word, memory that other processes of the same server map
    // too (zero: off); null goes back to this process's own switch.
    static void ShareMirrorErrorLog(int* word);
    // The mirror log file's path (narrow, as the file functions' callers widen it byte by byte):
    // the setting COR_MIRROR_LOG, else CorvaneError.txt in the installation root. Read once.
    static const char* MirrorErrorLogPath();

    // A recorded line: "[time] [vtl:LEVEL] [pid P:tid T] text", the message's lines joined by " | ",
    // control characters and bytes above 0x7F escaped as \xHH (units above 0xFF written as UTF-8),
    // written with one write(2) so that lines of different processes never interleave.

protected:
    Exception();  // for derived classes that build their own message
    void setMessage(const wchar16* format, ...);

private:
    wchar16* message_;  // malloc'd; null only when memory ran out (what() then gives a fixed text)
    size_t length_;
    int lines_;
    int passes_;
    bool recorded_;
};

// What a failed BaseString allocation throws.
class VTL_EXPORT MemoryException : public Exception {
public:
    MemoryException(unsigned units, unsigned bytesPerUnit);
    unsigned units() const { return units_; }
    unsigned bytesPerUnit() const { return bytesPerUnit_; }

private:
    unsigned units_;
    unsigned bytesPerUnit_;
};

// The allocator of every BaseString buffer, shared by the module and the libraries.
class VTL_EXPORT AllocBase {
public:
    static void* _alloc(size_t bytes);  // null on failure
    static void _free(void* block);
    // Tests only: makes _alloc call hook instead of the system allocator (null restores it).
    static void setAllocHook(void* (*hook)(size_t bytes));
};

// A named mutex across processes; the system releases it when its holder dies (flock on a lock file
// named after the mutex in the installation's run folder, $VENTREL_HOME/run, made when missing).
// The name becomes a file name of A-Z a-z 0-9 . _ - (other units replaced, a long name cut; either
// adds a hash of the whole name). The constructor throws vtl::Exception when the file cannot be
// opened. The lock is per object: two objects of one name exclude each other, also in one process.
// Destroying an object that holds (or can take) the lock removes the lock file.
class VTL_EXPORT AutoMutex {
public:
    explicit AutoMutex(const wchar16* name);
    virtual ~AutoMutex();
    virtual void lock();    // blocks until held; held already: nothing happens
    virtual void unlock();  // not held: nothing happens
    bool tryLock();         // takes the lock if it is free now
    // The lock file's path (narrow).
    const char* path() const { return path_; }

private:
    char* path_;
    int fd_;
    bool locked_;
};

// Gives httpd's User the installation's run folder ($VENTREL_HOME/run), which the children write at
// start: made (0755) for owner:group when it is missing. httpd's parent calls it as root before it
// starts the children. A folder that exists is left as it is. Returns 0, or the errno of the step
// that failed; EACCES when the folder exists and owner may not write in it, ELOOP when it is a
// symbolic link (never followed), ENOTDIR when it is some other file. path gets the folder's path
// (cut to size).
VTL_EXPORT int PrepareRunFolder(unsigned owner, unsigned group, char* path, size_t size);

namespace util {

// Strict UTF-8 decoding into out (invalid input throws vtl::Exception: a stray continuation byte,
// an overlong form, a surrogate, a code point above U+10FFFF, a truncated sequence, bytes F8-FF;
// code points above U+FFFF become surrogate pairs). A null text gives "".
VTL_EXPORT void ConvertUTF8toString(BaseString<wchar16>& out, const char* text);
// Percent-encodes (%HH, upper-case hex) the UTF-8 bytes of everything but A-Z a-z 0-9 - . _ ~; with
// allowPercent true a '%' passes unchanged. Surrogate pairs are one code point; a lone surrogate is
// encoded as U+FFFD.
VTL_EXPORT BaseString<wchar16> urlEncode(const BaseString<wchar16>& text, bool allowPercent);
// Decodes percent escapes; a '%' not followed by two hex digits stays as it is, and so does "%00",
// since the result is a zero-terminated text. '+' is not a space here. A null text gives "".
VTL_EXPORT BaseString<char> urlDecode(const char* text);
// An optional sign and decimal digits; stops at the first other unit (end, when given, points there,
// or at text when there are no digits). With skipSpace true leading white space is skipped. A text
// without digits gives 0; a value beyond the int range gives INT_MAX or INT_MIN.
VTL_EXPORT int stringToInteger(const wchar16* text, const wchar16** end, bool skipSpace);

}  // namespace util
}  // namespace vtl
