// The server daemon stand-in: records the one argument it was given, exactly, in
// $VENTREL_HOME/run/daemon-<pid>.arg (written to a temporary name and renamed, so a reader sees all
// of it or nothing), then waits until SIGTERM or SIGINT, or until the process that started it has
// ended. From vcCorSvrProcess::CreateCorSvrDaemon it inherits fd 3, its argument's lock, which it
// simply keeps open, and fd 4, the read end of a pipe whose write end only its starter holds: that
// end reads end-of-file once the starter has ended, however it ended (an ended thread of it does not
// count). Its record and its lock go when it ends so (a daemon killed leaves them, and the next start
// sweeps them away).
// Exit status 0 after a signal or its starter's end, 2 when the argument count is not one, 1 when the
// record cannot be written.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string runFolder()
{
    const char* home = getenv("VENTREL_HOME");
    std::string root;
    if (home != nullptr && *home != '\0') {
        root = home;
    } else {
        char buffer[PATH_MAX];
        root = getcwd(buffer, sizeof buffer) ? buffer : ".";
    }
    std::string folder = root + "/run";
    mkdir(folder.c_str(), 0755);
    return folder;
}

// The record and the lock of this daemon's argument, removed as it ends in order: the lock while
// still held through fd 3, so a starter that opened it before finds it gone once it holds it.
// Only a daemon lock of the run folder goes: started by hand, fd 3 may be any file.
void removeOwnFiles(const std::string& folder, const std::string& record)
{
    unlink(record.c_str());
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/fd/3", path, sizeof path - 1);
    if (n <= 0)
        return;
    path[n] = '\0';
    const std::string held_path(path);
    char* real = realpath(folder.c_str(), nullptr);
    const std::string prefix = std::string(real != nullptr ? real : folder.c_str()) + "/daemon-";
    free(real);
    if (held_path.size() != prefix.size() + 64 + 5 || held_path.compare(0, prefix.size(), prefix) != 0 ||
        held_path.compare(held_path.size() - 5, 5, ".lock") != 0)
        return;
    struct stat held, at_path;
    if (fstat(3, &held) == 0 && stat(path, &at_path) == 0 && held.st_dev == at_path.st_dev &&
        held.st_ino == at_path.st_ino)
        unlink(path);
}

}  // namespace

int main(int argc, char** argv)
{
    // Blocked before anything else, so a SIGTERM that comes early is waited for, not lost.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);

    if (argc != 2) {
        fprintf(stderr, "corsvr-daemon: expected one argument, got %d\n", argc - 1);
        return 2;
    }
    std::string folder = runFolder();
    std::string name = folder + "/daemon-" + std::to_string(getpid()) + ".arg";
    std::string temporary = name + ".part";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || !writeAll(fd, argv[1], strlen(argv[1])) || fsync(fd) != 0 || close(fd) != 0 ||
        rename(temporary.c_str(), name.c_str()) != 0) {
        fprintf(stderr, "corsvr-daemon: cannot write %s: %s\n", name.c_str(), strerror(errno));
        return 1;
    }
    const int kStarterWatch = 4;
    const bool watched = fcntl(kStarterWatch, F_GETFD) != -1;
    int signals = signalfd(-1, &stop, SFD_CLOEXEC);
    if (signals < 0) {  // no way to wait for both: the signals at least
        int received = 0;
        while (sigwait(&stop, &received) != 0) {
        }
        removeOwnFiles(folder, name);
        return 0;
    }
    struct pollfd waits[2] = {{signals, POLLIN, 0}, {kStarterWatch, POLLIN, 0}};
    for (;;) {
        if (poll(waits, watched ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            removeOwnFiles(folder, name);
            return 1;
        }
        if (waits[0].revents != 0)
            break;
        if (waits[1].revents != 0) {
            char byte;
            ssize_t n = read(kStarterWatch, &byte, 1);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                break;
        }
    }
    removeOwnFiles(folder, name);
    return 0;
}
