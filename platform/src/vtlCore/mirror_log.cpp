// The mirror log: while its switch is on, every log line also goes to this file (the setting
// COR_MIRROR_LOG, else CorvaneError.txt in the installation root).
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/src/internal.h"
#include "platform/src/vtlCore/core.h"

namespace vtl {
namespace core {
namespace {

std::mutex g_mirrorPathMutex;
std::atomic<const char*> g_mirrorPath{nullptr};

}  // namespace

const char* mirrorPath()
{
    const char* path = g_mirrorPath.load(std::memory_order_acquire);
    if (path != nullptr)
        return path;
    std::lock_guard<std::mutex> hold(g_mirrorPathMutex);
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

void mirrorLine(const std::string& line)
{
    if (!Exception::GetMirrorErrorLog())
        return;
    int fd = open(mirrorPath(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        writeAll(fd, line.data(), line.size());
        close(fd);
    }
}

void forgetMirrorPath()
{
    std::lock_guard<std::mutex> hold(g_mirrorPathMutex);
    // The old text stays allocated (and reachable): a caller may still hold the pointer.
    static std::vector<const char*>* retired = new std::vector<const char*>;
    if (const char* old = g_mirrorPath.exchange(nullptr))
        retired->push_back(old);
}

}  // namespace core

const char* Exception::MirrorErrorLogPath()
{
    return core::mirrorPath();
}

}  // namespace vtl
