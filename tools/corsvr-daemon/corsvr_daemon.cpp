// The server daemon stand-in: records the one argument it was given, exactly, in
// $VENTREL_HOME/run/daemon-<pid>.arg (written to a temporary name and renamed, so a reader sees all
// of it or nothing), then waits until SIGTERM or SIGINT. It ends with the process that started it:
// the kernel sends it SIGTERM when that process dies (PR_SET_PDEATHSIG), and a start whose parent
// has already gone (COR_DAEMON_PARENT names another process than its parent now) ends at once.
// The descriptor 3 it may inherit is its argument's lock (see vcCorSvrProcess::CreateCorSvrDaemon)
// and is simply kept open. Exit status 0 after a signal or without its parent, 2 when the argument
// count is not one, 1 when the record cannot be written.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

bool writeAll(int fd, const char* data, size_t size) {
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

std::string runFolder() {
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

}  // namespace

int main(int argc, char** argv) {
    // Blocked before anything else, so a SIGTERM that comes early is waited for, not lost.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);

    // Told when the starting process dies; the parent it was started from is checked after asking,
    // since that process may have died before the request took effect. PR_SET_PDEATHSIG follows the
    // thread that started the daemon; httpd's worker threads end only as their process ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (const char* parent = getenv("COR_DAEMON_PARENT")) {
        if (strtol(parent, nullptr, 10) != static_cast<long>(getppid()))
            return 0;
    }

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
    int received = 0;
    while (sigwait(&stop, &received) != 0) {
    }
    return 0;
}
