#pragma once
// The times of the four stages of one backend deployment (download; verifying and unpacking;
// installing and configuring; launch), in wall-clock milliseconds since the Unix epoch.

#include "kernel/base/record.h"

#include <cstdint>
#include <optional>

namespace app::daemon::endpoints::remDev::server::deploy {

struct DeployStageInterval {
  int64_t startedAtMs = 0;
  std::optional<int64_t> finishedAtMs;  // none while the stage is open
  bool operator==(const DeployStageInterval&) const = default;
};
QUILL_RECORD(DeployStageInterval, startedAtMs, finishedAtMs)

// Each interval is none for a stage that never began. Copy and assign a member to replace one interval.
struct BackendDeployStages {
  std::optional<DeployStageInterval> download;
  std::optional<DeployStageInterval> verifyingUnpacking;
  std::optional<DeployStageInterval> installingConfiguring;
  std::optional<DeployStageInterval> launch;
  bool operator==(const BackendDeployStages&) const = default;
};
QUILL_RECORD(BackendDeployStages, download, verifyingUnpacking, installingConfiguring, launch)

}  // namespace app::daemon::endpoints::remDev::server::deploy
