#pragma once
// The launcher's one JSON line on standard output: everything a caller needs to reach the daemon that
// answers and to find its files. Keys in field order, all eight always written.

#include "kernel/base/record.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace app::daemon::shared::launcher {

struct DaemonLauncherOutput {
  int64_t pid = 0;
  std::optional<std::string> processToken;
  std::string version;
  std::string socketPath;
  std::string bundlesDirectory;
  std::string dataDirectory;
  std::string logDirectory;
  std::string cacheDirectory;
  bool operator==(const DaemonLauncherOutput&) const = default;

  // Compact, keys in field order, an absent token as null.
  std::string toJson() const;
  // Every key is required (a null token reads as absent); a missing one fails with
  // MissingFieldException naming every field not seen.
  static DaemonLauncherOutput fromJson(const std::string& text);
};
QUILL_RECORD(DaemonLauncherOutput, pid, processToken, version, socketPath, bundlesDirectory, dataDirectory,
             logDirectory, cacheDirectory)

}  // namespace app::daemon::shared::launcher
