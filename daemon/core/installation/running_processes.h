#pragma once
// The live processes whose executable lies under a directory, and ending them: a polite request
// first, a forced one second, each followed by a bounded wait for the exit.

#include "applib/logger/logger.h"
#include "applib/os/os.h"
#include "daemon/core/runtime/process_handle.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::installation {

using app::daemon::runtime::ProcessHandle;
using LoggerPtr = std::shared_ptr<app::logger::Logger>;

struct RunningProcessesFuncs {
  // Every live process but this one whose executable lies under `root` (its real path when it
  // exists). Never fails: a process list that cannot be read gives none.
  static std::vector<ProcessHandle> processesRunningUnder(const std::filesystem::path& root, const LoggerPtr& logger);
  // `command` lies strictly below `root` (separators normalised, case folded on Windows).
  static bool isRunningFrom(const std::optional<std::string>& command, const std::filesystem::path& root,
                            app::os::Os os = app::os::currentOs());
  static std::string normalizeSeparators(std::string text, app::os::Os os);
  // Equal texts, on Windows without regard to letter case.
  static bool samePathText(const std::string& a, const std::string& b, app::os::Os os);
  static bool isAbsolute(const std::string& normalized, app::os::Os os);
  // "pid=<pid> command=<executable|null>"
  static std::string describe(const ProcessHandle& process);
  // Waits for the process to end, at most `timeout`; true when it has.
  static bool awaitExit(const ProcessHandle& process, std::chrono::milliseconds timeout);
  // The polite request, wait, the forced one, wait (ProcessHandle::requestTermination); true when the
  // process has ended. Never signals an id below 1.
  static bool terminate(const ProcessHandle& process, const LoggerPtr& logger,
                        const std::optional<std::string>& description = std::nullopt,
                        std::chrono::milliseconds timeout = std::chrono::seconds(1));
  // Ends every process that runs from `root`; answers those that survived.
  static std::vector<ProcessHandle> terminateProcessesRunningUnder(const std::filesystem::path& root,
                                                                   const LoggerPtr& logger);
};

}  // namespace app::daemon::installation
