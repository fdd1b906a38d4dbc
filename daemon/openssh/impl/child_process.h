#pragma once
// OpenSSH's children: the daemon's child processes with their three standard streams as pipes, the
// environment laid over the daemon's own, and a session of their own (so OpenSSH never finds a
// terminal to ask on).

#include "daemon/openssh/impl/command_builder.h"
#include "daemon/os/process/child_process.h"

#include <memory>
#include <string>
#include <vector>

namespace app::daemon::openssh::impl {

using app::daemon::os::process::ChildProcess;
using app::daemon::os::process::processStartInstantMillis;
// The program could not be started; `error` is the system's error number (2: no such file).
using app::daemon::os::process::ProcessStartException;

struct ProcessDescription {
  std::vector<std::string> command;  // the program, then its arguments
  Environment environment;           // laid over the daemon's own environment
  bool redirectErrorStream = false;  // standard error merged into standard output
};

// ProcessStartException "Exec failed, error: <n> (<text>)" when the program cannot be started.
std::shared_ptr<ChildProcess> startProcess(const ProcessDescription& description);

}  // namespace app::daemon::openssh::impl
