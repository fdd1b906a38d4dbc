#pragma once
// A daemon that runs but does not answer: whether to end it (by the start-up time-out T and the
// phase it last reported), ending it, and the graceful shutdown that an installation asks for first.

#include "applib/logger/logger.h"
#include "daemon/core/runtime/runtime_files.h"
#include "kernel/runtime/task.h"

#include <chrono>
#include <optional>
#include <string>

namespace app::daemon::launcher {

using app::daemon::runtime::DaemonProcess;
using app::daemon::runtime::DaemonStartupProcessInfo;
using app::daemon::runtime::ProcessHandle;
using quill::runtime::Task;

struct RecoveryVerdict {
  bool kill = false;
  app::logger::Level level = app::logger::Level::DEBUG;
  std::optional<std::string> message;  // none: nothing is logged
};

struct RecoveryFuncs {
  // The time since the process started; none when the system does not report it.
  static std::optional<std::chrono::nanoseconds> age(const ProcessHandle& process);
  // The rule, over the recorded information and the OS age; comparisons are strict.
  static RecoveryVerdict judge(const DaemonStartupProcessInfo& info, std::optional<std::chrono::nanoseconds> osAge,
                               std::chrono::nanoseconds startupTimeout);
  static std::optional<DaemonProcess> findUnresponsiveMainProcessToKill();
  // Logs and swallows its failures.
  static void killSafe(const DaemonProcess& process);
};

struct ShutdownFuncs {
  static constexpr std::chrono::seconds kShutdownLimit{5};
  // POST /internal/shutdown and the wait for the daemon's exit, within 5 s; never fails.
  static Task<void> shutdownMainProcess();
  static Task<void> doShutdownMainProcess();
  // True when anything answered, whatever its status.
  static Task<bool> requestShutdownSafe(std::string socketPath);
};

}  // namespace app::daemon::launcher
