// vcbase: the Ventrel server daemon as a child process starts and stops it.
#pragma once

#include "platform/vtlCore.h"
#include "text/BaseString.h"

namespace vcCorSvrProcess {

// The request path that asks for a daemon: "/corvane/spawndaemon".
VTL_EXPORT extern const char* const SpawnDaemonRequest;

// Starts the daemon program named by the setting COR_DAEMON_PROGRAM (a path, not looked up on PATH)
// with the UTF-8 of argument as its one argument, through posix_spawn: never a shell, so no
// character of the argument means anything. The daemon gets this process's environment and its
// standard input, output and error, as fd 3 the lock that marks its argument's daemon as running
// and as fd 4 the read end of a pipe that reads end-of-file once this process has ended (no other
// descriptor), no blocked signals and default signal actions. One daemon runs per argument text in the installation:
// while one runs, another start with the same text starts nothing, logs a warning and returns 0.
// Returns the daemon's process id; a missing setting or a program that cannot start throws a
// vtl::Exception naming it.
VTL_EXPORT int CreateCorSvrDaemon(const vtl::WideString& argument);
// Fills name with the client mutex name for the child with that process id: "CorvaneClient-<id>".
VTL_EXPORT void GetClientMutexName(unsigned long processId, vtl::WideString& name);
// Stops the daemons this process started and reaps them: SIGTERM, up to a second's grace, then
// SIGKILL.
VTL_EXPORT void KillCorSvrDaemon();

}  // namespace vcCorSvrProcess
