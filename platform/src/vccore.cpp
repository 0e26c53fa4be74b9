// vccore: vcFile over local files and over http(s):// addresses (libcurl's multi interface, so the
// body is pulled piece by piece as it arrives), the installation directories, the server settings
// and the processor limit.
#include "platform/vccore.h"

#include <curl/curl.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/src/internal.h"
#include "platform/testing.h"
#include "text/TextFunctions.h"

const wchar16* const PATHSEP = W16("/");

namespace {

std::atomic<int> g_errorLogLocationCalls{0};
std::atomic<int> g_limitCalls{0};
std::atomic<int> g_lastLimit{0};

std::mutex g_errorLogMutex;
std::string g_errorLogName;

bool isWebAddress(const std::string& path)
{
    return vtl::equalsNoCaseN(path.c_str(), "http://", 7) || vtl::equalsNoCaseN(path.c_str(), "https://", 8);
}

// Opens a regular file for reading (a folder, a device or a pipe is not a file to read here).
int openRegularFile(const std::string& path)
{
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

}  // namespace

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

namespace {

struct LocalFile : vcFile::Impl {
    explicit LocalFile(int descriptor, const std::string& name) : fd(descriptor), path(name) {}
    ~LocalFile() override { close(fd); }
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

void initialiseCurl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// An http(s):// body through a multi handle of one transfer, driven only when the reader needs
// more, so at most what one poll delivers (and never more than kHighWater) waits in memory.
struct WebAddress : vcFile::Impl {
    static constexpr size_t kHighWater = 1 << 20;

    WebAddress(const std::string& address, const vcWebTarget* target) : url(address)
    {
        initialiseCurl();
        errorBuffer[0] = '\0';
        easy = curl_easy_init();
        multi = curl_multi_init();
        if (easy == nullptr || multi == nullptr) {
            fail("cannot start a transfer of " + url);
            return;
        }
        long connectMs = vtl::detail::settingNumber("COR_HTTP_CONNECT_TIMEOUT_MS", 5000);
        long totalMs = vtl::detail::settingNumber("COR_HTTP_TIMEOUT_MS", 30000);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        // The addresses read here name this server itself: no proxy from the environment.
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, totalMs);
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "vcFile/1.0");
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &WebAddress::onHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WebAddress::onData);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        if (target != nullptr && !aim(*target))
            return;
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
            fail("cannot start a transfer of " + url);
            return;
        }
        added = true;
        // Wait for the status, so that a refused connection or an error status is known at Open.
        while (!headersDone && !finished && !failed)
            fill(true);
    }

    // Sends every connection to the target's address and sets its header and key; false (and failed)
    // when the target cannot be used.
    bool aim(const vcWebTarget& target)
    {
        if (target.connectAddress != nullptr) {
            std::string address = target.connectAddress;
            if (address.empty() || address.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos ||
                target.connectPort == 0 || target.connectPort > 65535) {
                fail("no local address to read " + url + " from");
                return false;
            }
            if (address.find(':') != std::string::npos)
                address = "[" + address + "]";
            connectTo = curl_slist_append(nullptr, ("::" + address + ":" + std::to_string(target.connectPort)).c_str());
            curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo);
        }
        if (target.header != nullptr) {
            headers = curl_slist_append(nullptr, target.header);
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        }
        answeredStatus = target.answeredStatus;
        if (target.pinnedPublicKey != nullptr) {
            // The pinned key is the identity: no authority signs a server's view of its own socket,
            // and the request's host name need not be among the certificate's names.
            curl_easy_setopt(easy, CURLOPT_PINNEDPUBLICKEY, target.pinnedPublicKey);
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
        }
        return true;
    }

    ~WebAddress() override
    {
        if (added)
            curl_multi_remove_handle(multi, easy);
        if (easy)
            curl_easy_cleanup(easy);
        if (multi)
            curl_multi_cleanup(multi);
        curl_slist_free_all(connectTo);
        curl_slist_free_all(headers);
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* self)
    {
        auto* me = static_cast<WebAddress*>(self);
        size_t bytes = size * count;
        if (bytes <= 2 && (bytes == 0 || data[0] == '\r' || data[0] == '\n')) {  // the blank line
            long status = 0;
            curl_easy_getinfo(me->easy, CURLINFO_RESPONSE_CODE, &status);
            if (status >= 200) {
                me->status = status;
                if (me->answeredStatus != nullptr)
                    *me->answeredStatus = status;
                me->headersDone = true;
                me->progressed = true;
                if (status > 299) {
                    me->statusRejected = true;
                    return 0;  // ends the transfer: the body of an error answer is not wanted
                }
            }
        }
        return bytes;
    }

    static size_t onData(char* data, size_t size, size_t count, void* self)
    {
        auto* me = static_cast<WebAddress*>(self);
        size_t bytes = size * count;
        if (me->available() >= kHighWater) {
            me->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        me->pending.append(data, bytes);
        me->progressed = true;
        return bytes;
    }

    void fill(bool wait) override
    {
        if (finished || failed)
            return;
        if (paused && available() < kHighWater / 2) {
            paused = false;
            curl_easy_pause(easy, CURLPAUSE_CONT);
        }
        progressed = false;
        for (;;) {
            int running = 0;
            CURLMcode code = curl_multi_perform(multi, &running);
            if (code != CURLM_OK) {
                fail("failed to read " + url + ": " + curl_multi_strerror(code));
                return;
            }
            collect();
            if (finished || failed || progressed || !wait || paused)
                return;
            code = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
            if (code != CURLM_OK) {
                fail("failed to read " + url + ": " + curl_multi_strerror(code));
                return;
            }
        }
    }

    // Takes the transfer's end, when it has come.
    void collect()
    {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            CURLcode result = message->data.result;
            if (statusRejected || (result == CURLE_OK && (status < 200 || status > 299))) {
                if (status == 0)
                    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
                fail("failed to read " + url + ": HTTP status " + std::to_string(status));
            } else if (result != CURLE_OK) {
                std::string reason = errorBuffer[0] ? errorBuffer : curl_easy_strerror(result);
                fail("failed to read " + url + ": " + reason);
            } else {
                finished = true;
            }
        }
    }

    std::string url;
    curl_slist* connectTo = nullptr;
    curl_slist* headers = nullptr;
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    bool added = false;
    bool headersDone = false;
    bool statusRejected = false;
    bool progressed = false;
    bool paused = false;
    long status = 0;
    long* answeredStatus = nullptr;
    char errorBuffer[CURL_ERROR_SIZE];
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
    Close();
    std::string narrow;
    if (mode != 1 || path == nullptr || !vtl::detail::narrowBytes(path, narrow) || narrow.empty())
        return false;
    if (isWebAddress(narrow)) {
        auto* address = new WebAddress(narrow, target);
        impl_ = address;
        if (address->failed && address->available() == 0) {  // else the reads give the bytes first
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
    std::string narrow = vtl::detail::toUtf8(name);
    std::lock_guard<std::mutex> hold(g_errorLogMutex);
    g_errorLogName = narrow;
}

int vcFile::errorLogLocationCalls()
{
    return g_errorLogLocationCalls.load();
}

// --- directories and settings ---------------------------------------------------------------------

vtl::WideString vcCorDir::GetDirectory(int directoryType)
{
    std::string path;
    std::string key = "COR_DIR_" + std::to_string(directoryType);
    if (!vtl::detail::setting(key.c_str(), path) || path.empty()) {
        path = vtl::detail::installRoot();
        if (directoryType == 8)
            path += "/apache";
    }
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return vtl::WideString(path.c_str());
}

bool vcServerConfig::GetParameter(const wchar16* name, vtl::WideString& value, int fileType)
{
    std::string key, text;
    if (name == nullptr || !vtl::detail::narrowBytes(name, key) || key.empty())
        return false;
    if (!vtl::detail::setting(key.c_str(), text))
        return false;
    value.assign(text.c_str());
    return true;
}

// --- processor limit ------------------------------------------------------------------------------

namespace {

// The CPUs this thread may use now, in a set big enough for the machine.
bool allowedCpus(std::vector<unsigned long>& mask, size_t& bytes)
{
    long configured = sysconf(_SC_NPROCESSORS_CONF);
    size_t cpus = configured > 0 ? static_cast<size_t>(configured) : 1024;
    for (; cpus <= (1u << 20); cpus *= 2) {
        bytes = CPU_ALLOC_SIZE(cpus);
        mask.assign(bytes / sizeof(unsigned long) + 1, 0);
        if (sched_getaffinity(0, bytes, reinterpret_cast<cpu_set_t*>(mask.data())) == 0)
            return true;
        if (errno != EINVAL)
            return false;
    }
    return false;
}

}  // namespace

bool vcSA007::LimitCurrentProcessToNCPUs(int n, bool flag)
{
    ++g_limitCalls;
    g_lastLimit.store(n);
    if (n < 1)
        return false;
    std::vector<unsigned long> mask;
    size_t bytes = 0;
    if (!allowedCpus(mask, bytes))
        return false;
    auto* set = reinterpret_cast<cpu_set_t*>(mask.data());
    int kept = 0;
    for (size_t cpu = 0; cpu < bytes * 8; ++cpu) {
        if (!CPU_ISSET_S(cpu, bytes, set))
            continue;
        if (kept < n)
            ++kept;
        else
            CPU_CLR_S(cpu, bytes, set);
    }
    // The affinity is per thread: every thread of the process gets it, and threads made later
    // inherit it.
    bool all = true;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (struct dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.')
                continue;
            pid_t tid = static_cast<pid_t>(atoi(entry->d_name));
            if (tid > 0 && sched_setaffinity(tid, bytes, set) != 0 && errno != ESRCH)
                all = false;
        }
        closedir(tasks);
    } else {
        all = sched_setaffinity(0, bytes, set) == 0;
    }
    return all;
}

namespace platform_testing {

int limitCpuCalls()
{
    return g_limitCalls.load();
}
int lastCpuLimit()
{
    return g_lastLimit.load();
}
void resetVccore()
{
    g_limitCalls.store(0);
    g_lastLimit.store(0);
    g_errorLogLocationCalls.store(0);
}

}  // namespace platform_testing
