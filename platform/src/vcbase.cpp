// vcbase: starts the server daemon program as a child process (posix_spawn, never a shell), one
// daemon per argument text across the installation, and stops the daemons this process started.
#include "platform/vcbase.h"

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
#include <cstring>
#include <atomic>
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
std::vector<pid_t>& daemons() {
    static auto* started = new std::vector<pid_t>;
    return *started;
}
std::atomic<int> g_killCalls{0};

// Forgets the daemons that have ended on their own (reaped here, so their pids cannot be reused
// under us while we still hold them). Called with the mutex held.
void reapEnded() {
    auto& started = daemons();
    started.erase(std::remove_if(started.begin(), started.end(),
                                 [](pid_t pid) {
                                     pid_t done = waitpid(pid, nullptr, WNOHANG);
                                     return done == pid || (done < 0 && errno == ECHILD);
                                 }),
                  started.end());
}

// Waits up to milliseconds for pid to end; true when it has been reaped.
bool waitFor(pid_t pid, int milliseconds) {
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
std::string daemonLockPath(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    std::string name = "daemon-";
    for (unsigned char byte : digest) {
        name += kHex[byte >> 4];
        name += kHex[byte & 0x0F];
    }
    std::string folder = vtl::detail::installRoot() + "/run";
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        int error = errno;
        throw vtl::Exception(W16("vcCorSvrProcess::CreateCorSvrDaemon: cannot make the folder %s: %s"),
                             folder.c_str(), vtl::detail::errnoText(error).c_str());
    }
    return folder + "/" + name + ".lock";
}

}  // namespace

int CreateCorSvrDaemon(const vtl::WideString& argument) {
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
    int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) {
        int error = errno;
        throw vtl::Exception(W16("vcCorSvrProcess::CreateCorSvrDaemon: cannot open the lock file %s: %s"),
                             lockPath.c_str(), vtl::detail::errnoText(error).c_str());
    }
    while (flock(lock, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        if (error == EINTR)
            continue;
        close(lock);
        if (error == EWOULDBLOCK) {
            vtl::Exception::warn(W16("vcCorSvrProcess::CreateCorSvrDaemon: the daemon for this argument runs "
                                     "already (%s); none started"),
                                 lockPath.c_str());
            return 0;
        }
        throw vtl::Exception(W16("vcCorSvrProcess::CreateCorSvrDaemon: cannot lock %s: %s"), lockPath.c_str(),
                             vtl::detail::errnoText(error).c_str());
    }

    // The daemon learns which process it belongs to, so that it can tell whether that process ended
    // before the daemon could ask to be told.
    std::vector<std::string> environment;
    for (char** item = environ; *item != nullptr; ++item)
        if (strncmp(*item, "COR_DAEMON_PARENT=", 18) != 0)
            environment.push_back(*item);
    environment.push_back("COR_DAEMON_PARENT=" + std::to_string(getpid()));
    std::vector<char*> envp;
    for (auto& item : environment)
        envp.push_back(&item[0]);
    envp.push_back(nullptr);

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

    // Nothing of the web server's but standard input, output and error goes with it (no listening
    // socket, lock file or pipe that an inheriting daemon would keep open after the child ends), and
    // its own lock as fd 3 (a dup2 onto itself clears close-on-exec).
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_adddup2(&files, lock, 3);
    posix_spawn_file_actions_addclosefrom_np(&files, 4);

    pid_t pid = -1;
    std::lock_guard<std::mutex> hold(g_daemonsMutex);
    reapEnded();
    int error = posix_spawn(&pid, program.c_str(), &files, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    close(lock);  // on success the daemon's copy holds the lock on
    if (error != 0)
        throw vtl::Exception(W16("vcCorSvrProcess::CreateCorSvrDaemon: cannot start %s: %s"), program.c_str(),
                             vtl::detail::errnoText(error).c_str());
    daemons().push_back(pid);
    return static_cast<int>(pid);
}

void GetClientMutexName(unsigned long processId, vtl::WideString& name) {
    std::string text = "CorvaneClient-" + std::to_string(processId);
    name.assign(text.c_str());
}

void KillCorSvrDaemon() {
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

int killDaemonCalls() { return vcCorSvrProcess::g_killCalls.load(); }
void resetVcbase() { vcCorSvrProcess::g_killCalls.store(0); }

}  // namespace platform_testing
