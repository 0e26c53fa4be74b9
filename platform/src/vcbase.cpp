// vcbase: starts the server daemon program as a child process (posix_spawn, never a shell), one
// daemon per argument text across the installation, and stops the daemons this process started.
#include "platform/vcbase.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/src/internal.h"
#include "platform/testing.h"

extern char** environ;

namespace vcCorSvrProcess {

const char* const SpawnDaemonRequest = "/corvane/spawndaemon";

namespace {

std::mutex g_daemonsMutex;
std::vector<pid_t>& daemons()
{
    static auto* started = new std::vector<pid_t>;
    return *started;
}
std::atomic<int> g_killCalls{0};

// The death watch of this process's daemons: a pipe whose write end only this process holds, for its
// whole life (close-on-exec, so nothing it starts keeps a copy). Each daemon gets the read end and
// ends when it reads end-of-file there, which happens when this process has ended, however it ended
// and whichever of its threads started the daemon. A process forked from one that had made the pipe
// makes its own. Guarded by g_daemonsMutex.
struct DeathWatch {
    pid_t owner = -1;
    int read_end = -1;
    int write_end = -1;
};
DeathWatch g_watch;

// A close-on-exec copy of fd numbered 10 or more, fd itself closed: the descriptors handed to a
// daemon are moved onto 3 and 4 in its process, and must not be among them before.
int moveHigh(int fd)
{
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    int error = errno;
    close(fd);
    errno = error;
    return high;
}

// The read end of this process's death watch, made on first use; -1 with errno when it cannot be.
int deathWatchReadEnd()
{
    if (g_watch.owner == getpid())
        return g_watch.read_end;
    // Inherited from the process this one was forked from: those ends are that process's.
    if (g_watch.owner != -1) {
        close(g_watch.read_end);
        close(g_watch.write_end);
        g_watch = DeathWatch();
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    int read_end = moveHigh(ends[0]);
    int write_end = moveHigh(ends[1]);
    if (read_end < 0 || write_end < 0) {
        int error = errno;
        if (read_end >= 0)
            close(read_end);
        if (write_end >= 0)
            close(write_end);
        errno = error;
        return -1;
    }
    g_watch.owner = getpid();
    g_watch.read_end = read_end;
    g_watch.write_end = write_end;
    return read_end;
}

// Forgets the daemons that have ended on their own (reaped here, so their pids cannot be reused
// under us while we still hold them). Called with the mutex held.
void reapEnded()
{
    auto& started = daemons();
    started.erase(std::remove_if(started.begin(), started.end(),
                                 [](pid_t pid) {
                                     pid_t done = waitpid(pid, nullptr, WNOHANG);
                                     return done == pid || (done < 0 && errno == ECHILD);
                                 }),
                  started.end());
}

// Waits up to milliseconds for pid to end; true when it has been reaped.
bool waitFor(pid_t pid, int milliseconds)
{
    for (int waited = 0;; waited += 10) {
        pid_t done = waitpid(pid, nullptr, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD))
            return true;
        if (waited >= milliseconds)
            return false;
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// The lock that stands for the daemon of one argument text: run/daemon-<SHA-256 of the text>.lock
// in the installation (the text itself may be anything, so it never becomes part of a path).
std::string daemonLockPath(const std::string& text)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string name = "daemon-";
    for (unsigned char byte : digest) {
        name += kHex[byte >> 4];
        name += kHex[byte & 0x0F];
    }
    std::string folder = vtl::detail::runFolder();
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        int error = errno;
        throw vtl::Exception(W16("vcCorSvrProcess::CreateCorSvrDaemon: cannot make the folder %s: %s"), folder.c_str(),
                             vtl::detail::errnoText(error).c_str());
    }
    return folder + "/" + name + ".lock";
}

// True when fd is still the file at path (a sweep may have removed it before fd was locked).
bool stillAtPath(int fd, const std::string& path)
{
    struct stat open_file, at_path;
    return fstat(fd, &open_file) == 0 && stat(path.c_str(), &at_path) == 0 && open_file.st_dev == at_path.st_dev &&
           open_file.st_ino == at_path.st_ino;
}

// Removes the lock file at path when no process holds it (held here while it goes: a process that
// opened it before finds it gone once it holds the lock, and opens anew).
void removeUnheldLock(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && stillAtPath(fd, path))
        unlink(path.c_str());
    close(fd);
}

// The process id of a name "<prefix><pid><suffix>", or 0.
pid_t pidIn(const char* name, const char* prefix, const char* suffix)
{
    const size_t p = strlen(prefix), s = strlen(suffix), n = strlen(name);
    if (n <= p + s || strncmp(name, prefix, p) != 0 || strcmp(name + n - s, suffix) != 0)
        return 0;
    pid_t pid = 0;
    for (size_t i = p; i < n - s; ++i) {
        if (name[i] < '0' || name[i] > '9' || pid > 99999999)
            return 0;
        pid = pid * 10 + (name[i] - '0');
    }
    return pid;
}

// True when pid has ended: no such process, or one that has ended and waits to be reaped.
bool processGone(pid_t pid)
{
    if (pid <= 0)
        return false;
    if (kill(pid, 0) != 0)
        return errno == ESRCH;
    char path[32], line[128];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, line, sizeof line - 1);
    close(fd);
    if (n <= 0)
        return false;
    line[n] = '\0';
    const char* end = strrchr(line, ')');  // the state follows the name, which may hold anything
    return end != nullptr && end[1] == ' ' && end[2] == 'Z';
}

// The run folder itself, opened for flock: a sweep holds it while it looks at the lock files (and
// so holds each unheld lock for a moment); a start that finds its lock held takes it to wait out a
// sweep before it believes a daemon holds that lock. -1 when it cannot be opened.
int openFolderLock(const std::string& folder)
{
    return open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool lockFolder(int folder_fd, int how)
{
    while (flock(folder_fd, how) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

// What ended processes left in the run folder: the lock of a daemon that no longer runs, the
// argument record of a daemon process that is gone, and the client lock of a child that was killed
// (one that ends in order removes its own). One sweep at a time; when another runs, it does the work.
void sweepRunFolder(const std::string& folder)
{
    int folder_fd = openFolderLock(folder);
    if (folder_fd < 0)
        return;
    if (!lockFolder(folder_fd, LOCK_EX | LOCK_NB)) {
        close(folder_fd);
        return;
    }
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        close(folder_fd);
        return;
    }
    while (const struct dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        const std::string path = folder + "/" + name;
        const size_t length = strlen(name);
        if (strncmp(name, "daemon-", 7) == 0 && length == 7 + 64 + 5 && strcmp(name + 71, ".lock") == 0)
            removeUnheldLock(path);
        else if (processGone(pidIn(name, "daemon-", ".arg")) || processGone(pidIn(name, "daemon-", ".arg.part")))
            unlink(path.c_str());
        else if (processGone(pidIn(name, "CorvaneClient-", ".lock")))
            removeUnheldLock(path);
    }
    closedir(dir);
    close(folder_fd);
}

// Opens and locks the lock file at path into *lock: 0, or the errno of the failure (EWOULDBLOCK when
// another process holds it), with where it failed in *what.
int takeDaemonLock(const std::string& path, int* lock, const char** what)
{
    for (;;) {
        *lock = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (*lock >= 0)
            *lock = moveHigh(*lock);
        if (*lock < 0) {
            *what = "open the lock file";
            return errno;
        }
        if (flock(*lock, LOCK_EX | LOCK_NB) == 0) {
            if (stillAtPath(*lock, path))
                return 0;
            close(*lock);  // another process's sweep removed it: the lock lives on a new file
            continue;
        }
        int error = errno;
        close(*lock);
        *lock = -1;
        if (error == EINTR)
            continue;
        *what = "lock";
        return error;
    }
}

}  // namespace

int CreateCorSvrDaemon(const vtl::WideString& argument)
{
    std::string program;
    if (!vtl::detail::setting("COR_DAEMON_PROGRAM", program) || program.empty())
        throw vtl::Exception(W16("vcCorSvrProcess::CreateCorSvrDaemon: the setting COR_DAEMON_PROGRAM names no "
                                 "program (settings file %s)"),
                             vtl::detail::settingsPath().c_str());
    std::string text = vtl::detail::toUtf8(argument.c_str());

    // One daemon per argument text, whichever child or thread asks: the daemon holds an exclusive
    // flock on its argument's lock file through the descriptor it inherits as fd 3, so the lock is
    // free again exactly when that daemon has ended, however it ended.
    std::string lockPath = daemonLockPath(text);
    const std::string folder = lockPath.substr(0, lockPath.rfind('/'));
    sweepRunFolder(folder);
    int lock = -1;
    const char* what = "";
    int error = takeDaemonLock(lockPath, &lock, &what);
    if (error == EWOULDBLOCK) {
        // Held by a daemon, by a start of the same text, or for a moment by a sweep: once no sweep
        // runs (the folder's lock is held here), a lock still held is a daemon's or that start's.
        int folder_fd = openFolderLock(folder);
        if (folder_fd >= 0 && lockFolder(folder_fd, LOCK_EX))
            error = takeDaemonLock(lockPath, &lock, &what);
        if (folder_fd >= 0)
            close(folder_fd);
    }
    if (error == EWOULDBLOCK) {
        vtl::Exception::warn(W16("vcCorSvrProcess::CreateCorSvrDaemon: the daemon for this argument runs "
                                 "already (%s); none started"),
                             lockPath.c_str());
        return 0;
    }
    if (error != 0)
        throw vtl::Exception(W16("vcCorSvrProcess::CreateCorSvrDaemon: cannot %s %s: %s"), what, lockPath.c_str(),
                             vtl::detail::errnoText(error).c_str());

    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(text.c_str()), nullptr};

    // The daemon starts clean: no signal blocked (httpd's worker threads block some) and every
    // signal at its default action.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    std::lock_guard<std::mutex> hold(g_daemonsMutex);
    reapEnded();
    int watch = deathWatchReadEnd();
    if (watch < 0) {
        int error = errno;
        close(lock);
        posix_spawnattr_destroy(&attributes);
        throw vtl::Exception(W16("vcCorSvrProcess::CreateCorSvrDaemon: cannot make the daemons' pipe: %s"),
                             vtl::detail::errnoText(error).c_str());
    }

    // Nothing of the web server's but standard input, output and error goes with it (no listening
    // socket, lock file or pipe that an inheriting daemon would keep open after the child ends); then
    // its own lock as fd 3 and the death watch as fd 4.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, lock, 3);
    posix_spawn_file_actions_adddup2(&files, watch, 4);
    posix_spawn_file_actions_addclosefrom_np(&files, 5);

    error = posix_spawn(&pid, program.c_str(), &files, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    close(lock);  // on success the daemon's copy holds the lock on
    if (error != 0)
        throw vtl::Exception(W16("vcCorSvrProcess::CreateCorSvrDaemon: cannot start %s: %s"), program.c_str(),
                             vtl::detail::errnoText(error).c_str());
    daemons().push_back(pid);
    return static_cast<int>(pid);
}

void GetClientMutexName(unsigned long processId, vtl::WideString& name)
{
    // A child asks once, as it starts: the client locks of children that were killed go then.
    sweepRunFolder(vtl::detail::installRoot() + "/run");
    std::string text = "CorvaneClient-" + std::to_string(processId);
    name.assign(text.c_str());
}

void KillCorSvrDaemon()
{
    ++g_killCalls;
    std::vector<pid_t> started;
    {
        std::lock_guard<std::mutex> hold(g_daemonsMutex);
        started.swap(daemons());
    }
    for (pid_t pid : started)
        kill(pid, SIGTERM);
    // A short grace for all of them together, then whatever is left is killed.
    const int kGraceMs = 1000;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (pid_t pid : started) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waitFor(pid, spent < kGraceMs ? static_cast<int>(kGraceMs - spent) : 0))
            continue;
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace vcCorSvrProcess

namespace platform_testing {

int killDaemonCalls()
{
    return vcCorSvrProcess::g_killCalls.load();
}
void resetVcbase()
{
    vcCorSvrProcess::g_killCalls.store(0);
}

}  // namespace platform_testing
