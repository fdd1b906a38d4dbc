#pragma once
// Folds the log directory together: the files of earlier daemon processes into daemon.log, all but the
// ten newest other log files into satellite.log, each behind a "----- <name> -----" header, byte for byte,
// both size-rolled like the daemon's own log. The files of a daemon process that is still alive are never
// touched, whatever its id.

#include "kernel/runtime/fwd.h"
#include "kernel/runtime/job.h"

#include <filesystem>
#include <functional>
#include <vector>

namespace app::daemon::logging {

struct LogHousekeeper {
  using IsAlive = std::function<bool(int64_t pid)>;

  // The periodic worker "log-housekeeper": first run after 10 minutes, then every 24 hours, on the pool
  // for blocking work.
  static quill::runtime::JobPtr launch(const quill::runtime::Scope& scope);

  // One run over the directory; failures propagate (the files handled so far stay consolidated).
  static void consolidateLogs(const std::filesystem::path& logDirectory, const IsAlive& isAlive = liveProcess);
  static void consolidatePreviousDaemonLogs(const std::filesystem::path& logDirectory,
                                            const std::vector<std::filesystem::path>& listed, const IsAlive& isAlive);
  static void consolidateSatelliteLogs(const std::filesystem::path& logDirectory,
                                       const std::vector<std::filesystem::path>& listed);
  // Copies the files in order into the target behind their headers, deleting each after its copy.
  static void consolidate(const std::vector<std::filesystem::path>& files, const std::filesystem::path& target);

  // The process id of "daemon-<pid>.log" or "daemon-<pid>.<index>.log"; none for any other name.
  static std::optional<int64_t> daemonLogPid(const std::string& fileName);
  static bool liveProcess(int64_t pid);
};

}  // namespace app::daemon::logging
