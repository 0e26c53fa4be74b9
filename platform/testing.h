// Controls for tests of the code that calls the Ventrel stand-ins: faults to inject and counters of
// calls. Compiled into the stand-ins themselves; ordinary callers never touch them.
#pragma once

#include "platform/vtlCore.h"

namespace platform_testing {

// What an injected fault throws: a vtl::Exception, std::bad_alloc or another exception
// (std::runtime_error). NoInterface only applies to newInstance.
enum class Fault { None, VentrelException, BadAlloc, Other, NoInterface };

// vtl: the next newInstance throws, or (NoInterface) makes an object whose query yields no interface.
VTL_EXPORT void failNextNewInstance(Fault fault);
VTL_EXPORT int componentDBInstances();  // component database objects alive now
VTL_EXPORT int clearCacheCalls();
VTL_EXPORT void resetVtl();

// vtlCore: the next AutoMutex::unlock throws (before unlocking).
VTL_EXPORT void failNextUnlock(Fault fault);
// Forgets what the core library read from the settings once (trace switch, mirror log path).
VTL_EXPORT void reloadSettings();
VTL_EXPORT void resetVtlCore();

// vccore: LimitCurrentProcessToNCPUs calls and the last n given (0 before any call).
VTL_EXPORT int limitCpuCalls();
VTL_EXPORT int lastCpuLimit();
VTL_EXPORT void resetVccore();  // also zeroes vcFile::errorLogLocationCalls()

// vcbase: KillCorSvrDaemon calls.
VTL_EXPORT int killDaemonCalls();
VTL_EXPORT void resetVcbase();

// Everything above back to its start (needs all four libraries linked).
inline void reset()
{
    resetVtlCore();
    resetVtl();
    resetVccore();
    resetVcbase();
}

}  // namespace platform_testing
