// vtl::AutoMutex: a named lock across processes, flock on a lock file in the installation's run folder.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/src/internal.h"
#include "platform/testing.h"

namespace vtl {
namespace {

std::atomic<platform_testing::Fault> g_unlockFault{platform_testing::Fault::None};

// A file name of [A-Za-z0-9._-] for the mutex name; a replaced unit, a leading '.' or a cut adds
// the FNV-1a hash of the whole name so that different names stay different files.
std::string lockFileName(const wchar16* name)
{
    const size_t kMax = 100;
    std::string out;
    bool changed = false;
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
        bool safe = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' ||
                    u == '-' || (u == '.' && !out.empty());
        out.push_back(safe ? static_cast<char>(u) : '_');
        changed = changed || !safe;
    }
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

int openLockFile(const char* path)
{
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EACCES) {
        fd = open(path, O_RDONLY | O_CLOEXEC);  // made by another account: reading is enough for flock
        if (fd < 0 && errno == ENOENT)
            errno = EACCES;  // there is none, and this account may not make it: that is what went wrong
    }
    return fd;
}

// The error of a lock file that cannot be opened, with what to do when the folder is not this
// account's to write in.
[[noreturn]] void throwCannotOpen(const char* path, int error)
{
    if (error != EACCES)
        throw Exception(reinterpret_cast<const wchar16*>(u"vtl::AutoMutex: cannot open the lock file %s: %s"), path,
                        detail::errnoText(error).c_str());
    std::string folder(path, strrchr(path, '/') != nullptr ? strrchr(path, '/') - path : 0);
    const struct passwd* account = getpwuid(geteuid());
    std::string user = account != nullptr ? account->pw_name : std::to_string(geteuid());
    throw Exception(reinterpret_cast<const wchar16*>(
                        u"vtl::AutoMutex: cannot create the lock file %s: %s: this process runs as %s, who may not "
                        u"write in %s; give that folder to %s, for example chown %s %s"),
                    path, detail::errnoText(error).c_str(), user.c_str(), folder.c_str(), user.c_str(), user.c_str(),
                    folder.c_str());
}

// True when fd is still the file at path (a destroyed holder may have removed or replaced it).
bool stillAtPath(int fd, const char* path)
{
    struct stat open_file, at_path;
    return fstat(fd, &open_file) == 0 && stat(path, &at_path) == 0 && open_file.st_dev == at_path.st_dev &&
           open_file.st_ino == at_path.st_ino;
}

void throwFault(platform_testing::Fault fault, const wchar16* what)
{
    switch (fault) {
    case platform_testing::Fault::VentrelException:
        throw Exception(reinterpret_cast<const wchar16*>(u"%ls: injected failure"), what);
    case platform_testing::Fault::BadAlloc: throw std::bad_alloc();
    case platform_testing::Fault::Other: throw std::runtime_error("injected failure");
    default: break;
    }
}

}  // namespace

int PrepareRunFolder(unsigned owner, unsigned group, char* path, size_t size)
{
    std::string folder = detail::runFolder();
    snprintf(path, size, "%s", folder.c_str());
    bool made = mkdir(folder.c_str(), 0755) == 0;
    if (!made && errno != EEXIST)
        return errno;
    struct stat link;
    if (!made && lstat(folder.c_str(), &link) == 0 && !S_ISDIR(link.st_mode))
        return S_ISLNK(link.st_mode) ? ELOOP : ENOTDIR;
    // Opened without following a link, so that a link named run never hands its target to the User.
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    int error = 0;
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (made && fchown(fd, owner, group) != 0)
        error = errno;
    else if (!made && owner != 0 && !(st.st_uid == owner && (st.st_mode & S_IWUSR)) &&
             !(st.st_gid == group && (st.st_mode & S_IWGRP)) && !(st.st_mode & S_IWOTH))
        error = EACCES;  // a folder made by someone else is left as it is, and reported
    close(fd);
    return error;
}

AutoMutex::AutoMutex(const wchar16* name) : path_(nullptr), fd_(-1), locked_(false)
{
    std::string folder = detail::runFolder();
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        int error = errno;
        throw Exception(reinterpret_cast<const wchar16*>(u"vtl::AutoMutex: cannot make the folder %s: %s"),
                        folder.c_str(), detail::errnoText(error).c_str());
    }
    std::string path = folder + "/" + lockFileName(name);
    fd_ = openLockFile(path.c_str());
    if (fd_ < 0)
        throwCannotOpen(path.c_str(), errno);
    path_ = strdup(path.c_str());
    if (path_ == nullptr) {
        close(fd_);
        throw std::bad_alloc();
    }
}

AutoMutex::~AutoMutex()
{
    if (fd_ >= 0) {
        bool held = locked_ || flock(fd_, LOCK_EX | LOCK_NB) == 0;
        if (held && stillAtPath(fd_, path_))
            unlink(path_);  // while held: a process waiting on it finds the file gone and opens anew
        close(fd_);
    }
    free(path_);
}

void AutoMutex::lock()
{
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
        if (stillAtPath(fd_, path_))
            break;
        // The holder we waited for removed the file: the lock now lives on a new file at the path.
        int fd = openLockFile(path_);
        if (fd < 0)
            throwCannotOpen(path_, errno);
        close(fd_);
        fd_ = fd;
    }
    locked_ = true;
}

bool AutoMutex::tryLock()
{
    if (locked_)
        return true;
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR)
                continue;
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

void AutoMutex::unlock()
{
    platform_testing::Fault fault = g_unlockFault.exchange(platform_testing::Fault::None);
    throwFault(fault, reinterpret_cast<const wchar16*>(u"vtl::AutoMutex::unlock"));
    if (!locked_)
        return;
    flock(fd_, LOCK_UN);
    locked_ = false;
}

}  // namespace vtl

namespace platform_testing {

void failNextUnlock(Fault fault)
{
    vtl::g_unlockFault.store(fault);
}

}  // namespace platform_testing
