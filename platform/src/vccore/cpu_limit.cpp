// vccore's processor limit: the process's CPU affinity cut to its first n CPUs.
#include <dirent.h>
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "platform/src/vccore/source.h"
#include "platform/testing.h"

namespace {

std::atomic<int> g_limitCalls{0};
std::atomic<int> g_lastLimit{0};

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
    vccore::reset_error_log_location_calls();
}

}  // namespace platform_testing
