#pragma once
// Bounds the SSH output dumps of a connection that keeps failing: each deployment attempt collects the
// dumps written during it, and in a long row of failed attempts the dumps of the first five and of the
// latest one stay while those in between are deleted, one attempt at a time.

#include "applib/logger/logger.h"
#include "daemon/openssh/model.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace app::daemon::endpoints::remDev::server {

using app::daemon::openssh::SshOutputDumpHandle;
using app::daemon::openssh::SshOutputDumpSink;

// The dumps of one attempt. A dump added after the discard is deleted at once.
class AttemptDumps final : public SshOutputDumpSink {
 public:
  void add(std::shared_ptr<SshOutputDumpHandle> handle) override;
  // Deletes every dump recorded so far and every one added later.
  void discard();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SshOutputDumpHandle>> dumps_;
  bool discarded_ = false;
};

// One per agent client of an SSH connection.
class RetryAttemptDumpTracker {
 public:
  static constexpr int32_t kFailuresKeptInARow = 6;

  explicit RetryAttemptDumpTracker(std::string logId, std::shared_ptr<app::logger::Logger> logger = nullptr);

  // Finishes a still-current attempt as failed and starts a new one.
  std::shared_ptr<AttemptDumps> startAttempt();
  void finishAttempt(bool success);
  int32_t failuresInARow() const;

 private:
  void finishAttemptLocked(bool success);

  std::string logId_;
  std::shared_ptr<app::logger::Logger> logger_;
  mutable std::mutex mutex_;
  std::shared_ptr<AttemptDumps> current_;
  std::shared_ptr<AttemptDumps> previousFailed_;
  int32_t failuresInARow_ = 0;
};

}  // namespace app::daemon::endpoints::remDev::server
