// vccore's vcFile: local files read as they are, and the web addresses of web_address.cpp behind the
// same reads.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/src/internal.h"
#include "platform/src/vccore/source.h"
#include "text/TextFunctions.h"

namespace {

// Gives callers one reading interface over a local descriptor and a web transfer. Open picks the
// source and stores it in impl_; the reads then call its fill to add bytes to pending and consume
// to take them out. A source ends by setting finished or failed, and a failure is thrown once,
// after the bytes that came before it have been handed over. The error log name and its call
// counter are process-wide and apart from the reading.
std::atomic<int> g_errorLogLocationCalls{0};

std::mutex g_errorLogMutex;
std::string g_errorLogName;

bool isWebAddress(const std::string& path)
{
    return vtl::equalsNoCaseN(path.c_str(), "http://", 7) || vtl::equalsNoCaseN(path.c_str(), "https://", 8);
}

// Opens a regular file for reading (a folder, a device or a pipe is not a file to read here).
int openRegularFile(const std::string& path)
{
    // O_NONBLOCK keeps the open of a pipe with no writer from hanging before fstat can reject it;
    // the flag is cleared again before the descriptor is returned.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        errno = EISDIR;
        return -1;
    }
    fcntl(fd, F_SETFL, 0);
    return fd;
}

struct LocalFile : vcFile::Impl {
    explicit LocalFile(int descriptor, const std::string& name) : fd(descriptor), path(name) {}
    ~LocalFile() override { close(fd); }
    // Makes one read of up to 65536 bytes per call and ignores the wait argument. An interrupted
    // read is retried; a read of zero bytes is the end.
    void fill(bool) override
    {
        char buffer[65536];
        for (;;) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) {
                pending.append(buffer, static_cast<size_t>(n));
                return;
            }
            if (n == 0) {
                finished = true;
                return;
            }
            if (errno != EINTR) {
                fail("failed to read " + path + ": " + vtl::detail::errnoText(errno));
                return;
            }
        }
    }
    int fd;
    std::string path;
};

}  // namespace

vcFile::vcFile() : impl_(nullptr) {}

vcFile::~vcFile()
{
    Close();
}

bool vcFile::Open(const wchar16* path, int mode, int encoding, bool flag)
{
    return Open(path, mode, encoding, flag, nullptr);
}

bool vcFile::Open(const wchar16* path, int mode, int encoding, bool flag, const vcWebTarget* target)
{
    // The old source goes first, so a failed Open leaves the object closed rather than on the
    // previous file.
    Close();
    std::string narrow;
    if (mode != 1 || path == nullptr || !vtl::detail::narrowBytes(path, narrow) || narrow.empty())
        return false;
    if (isWebAddress(narrow)) {
        vcFile::Impl* address = vccore::open_web_address(narrow, target);
        impl_ = address;
        if (address->failed && address->available() == 0) {  // else the reads give the bytes first
            // The text is copied because Close deletes the object that owns it.
            std::string reason = address->error;
            Close();
            throw vtl::Exception(W16("vcFile: %s"), reason.c_str());
        }
        return true;
    }
    int fd = openRegularFile(narrow);
    if (fd < 0)
        return false;
    impl_ = new LocalFile(fd, narrow);
    return true;
}

bool vcFile::AtEOF()
{
    if (impl_ == nullptr)
        return true;
    if (impl_->available() > 0)
        return false;
    if (impl_->reported)
        return true;
    // fill(false) does not wait for a web body, so a false result can mean that nothing has
    // arrived yet; the next read does the waiting.
    if (!impl_->finished && !impl_->failed)
        impl_->fill(false);
    if (impl_->available() > 0 || impl_->failed)
        return false;  // a failure is thrown by the next read, never taken for the end
    return impl_->finished;
}

int vcFile::Read(char* buffer, int max)
{
    if (impl_ == nullptr || buffer == nullptr || max <= 0)
        return 0;
    // Waits just until some bytes are there, so the result may be shorter than max. Once a failure
    // has been thrown, later calls return 0.
    while (impl_->available() == 0 && !impl_->finished && !impl_->failed)
        impl_->fill(true);
    if (impl_->available() == 0) {
        if (impl_->failed && !impl_->reported)
            impl_->throwError();
        return 0;
    }
    size_t n = impl_->available() < static_cast<size_t>(max) ? impl_->available() : static_cast<size_t>(max);
    impl_->consume(buffer, n);
    return static_cast<int>(n);
}

void vcFile::ReadString(char* buffer, int capacity, int& count)
{
    count = 0;
    if (buffer == nullptr || capacity <= 0)
        return;
    buffer[0] = '\0';
    if (impl_ == nullptr || capacity == 1)
        return;
    // One place is kept for the terminator, and the line feed stays in the text: with capacity 5,
    // "abcdef\n" comes as "abcd" (count 4), then "ef\n" (count 3).
    const size_t limit = static_cast<size_t>(capacity) - 1;
    size_t take = 0;
    for (;;) {
        size_t have = impl_->available();
        size_t look = have < limit ? have : limit;
        const char* start = impl_->pending.data() + impl_->position;
        const void* line_end = look ? memchr(start, '\n', look) : nullptr;
        if (line_end != nullptr) {
            take = static_cast<size_t>(static_cast<const char*>(line_end) - start) + 1;
            break;
        }
        if (have >= limit || impl_->finished || (impl_->failed && have > 0)) {
            take = look;  // a full buffer, the last piece, or what came before a failure
            break;
        }
        if (impl_->failed) {
            if (!impl_->reported)
                impl_->throwError();
            // The failure was thrown before: the caller gets an empty string and count 0.
            return;
        }
        impl_->fill(true);
    }
    impl_->consume(buffer, take);
    buffer[take] = '\0';
    count = static_cast<int>(take);
}

void vcFile::Close()
{
    delete impl_;
    impl_ = nullptr;
}

bool vcFile::CanOpen(const wchar16* path, int mode)
{
    std::string narrow;
    if (mode != 1 || path == nullptr || !vtl::detail::narrowBytes(path, narrow) || narrow.empty() ||
        isWebAddress(narrow))
        return false;
    int fd = openRegularFile(narrow);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

bool vcFile::Delete(const wchar16* path)
{
    std::string narrow;
    if (path == nullptr || !vtl::detail::narrowBytes(path, narrow) || narrow.empty() || isWebAddress(narrow))
        return false;
    return unlink(narrow.c_str()) == 0;
}

void vcFile::setErrorLogLocation(const wchar16* name)
{
    ++g_errorLogLocationCalls;
    // Converted before the lock is taken, so the mutex is held just for the assignment.
    std::string narrow = vtl::detail::toUtf8(name);
    std::lock_guard<std::mutex> hold(g_errorLogMutex);
    g_errorLogName = narrow;
}

int vcFile::errorLogLocationCalls()
{
    return g_errorLogLocationCalls.load();
}

void vccore::reset_error_log_location_calls()
{
    g_errorLogLocationCalls.store(0);
}
