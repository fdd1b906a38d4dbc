#pragma once
// The two cancellations that end the daemon stack normally, and whose kind picks the exit code.

#include "kernel/runtime/errors.h"

#include <string>

namespace app::daemon::startup {

// The idle exit watcher's: the daemon ends with 83.
class GracefulIdleExitException : public quill::runtime::CancellationException {
 public:
  GracefulIdleExitException() = default;
};

// A shutdown request's: the daemon ends with 88. The reason is also the message.
class ShutdownException : public quill::runtime::CancellationException {
 public:
  explicit ShutdownException(std::string reason) : CancellationException(reason), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

}  // namespace app::daemon::startup
