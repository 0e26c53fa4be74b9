// vcbase: the Ventrel server daemon as a child process starts and stops it.
#pragma once

#include "platform/vtlCore.h"
#include "text/BaseString.h"

namespace vcCorSvrProcess {

// The request path that asks for a daemon: "/corvane/spawndaemon".
VTL_EXPORT extern const char* const SpawnDaemonRequest;

// Starts the daemon program named by the setting COR_DAEMON_PROGRAM with argument as its one
// argument (never through a shell). Returns the daemon's process id, or -1.
VTL_EXPORT int CreateCorSvrDaemon(const vtl::WideString& argument);
// Fills name with the client mutex name for the child with that process id.
VTL_EXPORT void GetClientMutexName(unsigned long processId, vtl::WideString& name);
// Stops the daemons this process started.
VTL_EXPORT void KillCorSvrDaemon();

}  // namespace vcCorSvrProcess
