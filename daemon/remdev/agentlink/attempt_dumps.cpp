#include "daemon/remdev/agentlink/attempt_dumps.h"

namespace app::daemon::endpoints::remDev::server {

void AttemptDumps::add(std::shared_ptr<SshOutputDumpHandle> handle) {
  {
    std::lock_guard lock(mutex_);
    if (!discarded_) {
      dumps_.push_back(std::move(handle));
      return;
    }
  }
  handle->discard();
}

void AttemptDumps::discard() {
  std::vector<std::shared_ptr<SshOutputDumpHandle>> taken;
  {
    std::lock_guard lock(mutex_);
    discarded_ = true;
    taken.swap(dumps_);
  }
  for (const auto& handle : taken) handle->discard();
}

std::size_t AttemptDumps::size() const {
  std::lock_guard lock(mutex_);
  return dumps_.size();
}

RetryAttemptDumpTracker::RetryAttemptDumpTracker(std::string logId, std::shared_ptr<app::logger::Logger> logger)
    : logId_(std::move(logId)), logger_(logger ? std::move(logger) : app::logger::taggedLogger("RetryAttemptDumpTracker")) {}

std::shared_ptr<AttemptDumps> RetryAttemptDumpTracker::startAttempt() {
  std::lock_guard lock(mutex_);
  finishAttemptLocked(false);
  current_ = std::make_shared<AttemptDumps>();
  return current_;
}

void RetryAttemptDumpTracker::finishAttempt(bool success) {
  std::lock_guard lock(mutex_);
  finishAttemptLocked(success);
}

int32_t RetryAttemptDumpTracker::failuresInARow() const {
  std::lock_guard lock(mutex_);
  return failuresInARow_;
}

void RetryAttemptDumpTracker::finishAttemptLocked(bool success) {
  if (!current_) return;
  std::shared_ptr<AttemptDumps> attempt = std::move(current_);
  current_.reset();
  if (attempt->size() == 0) return;
  if (success) {
    failuresInARow_ = 0;
    previousFailed_.reset();
    return;
  }
  ++failuresInARow_;
  if (failuresInARow_ < kFailuresKeptInARow) return;
  if (previousFailed_) {
    logger_->info("[" + logId_ + "] " + std::to_string(failuresInARow_) + " attempts failed in a row; the " +
                  std::to_string(previousFailed_->size()) + " SSH output dumps of the previous failed attempt are discarded");
    previousFailed_->discard();
  }
  previousFailed_ = std::move(attempt);
}

}  // namespace app::daemon::endpoints::remDev::server
