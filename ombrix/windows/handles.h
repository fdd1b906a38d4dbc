#pragma once
// Handles of the Windows layer: who closes them (a family of system calls behind a seam) and an
// owner that closes one when it goes.

#include <memory>
#include <optional>

#include "ombrix/windows/windows_error.h"

namespace ombrix::windows {

class HandleCloser {
 public:
  using Handle = void*;
  virtual ~HandleCloser() = default;
  virtual std::optional<WindowsFailure> Close(Handle handle) = 0;
};

// Owns one handle: closed when the object goes; a failed close is only logged ("failed to close
// handle").
class OwnedHandle {
 public:
  OwnedHandle(std::shared_ptr<HandleCloser> closer, HandleCloser::Handle handle)
      : closer_(std::move(closer)), handle_(handle) {}
  ~OwnedHandle();
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HandleCloser::Handle get() const { return handle_; }

 private:
  std::shared_ptr<HandleCloser> closer_;
  HandleCloser::Handle handle_;
};

}  // namespace ombrix::windows
