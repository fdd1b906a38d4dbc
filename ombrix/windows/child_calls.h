#pragma once
// The Win32 calls made on a started child, as a seam: win32/processes.cpp gives the system's; a test
// gives a stand-in that keeps the same contract. The portable side never opens <windows.h>.

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "ombrix/windows/windows_error.h"

namespace ombrix::windows {

class ChildCalls {
 public:
  using Handle = void*;
  virtual ~ChildCalls() = default;
  // Ends the child with the exit code 137.
  virtual std::optional<WindowsFailure> Kill(Handle process) = 0;
  // Makes the child end as if it had called ExitProcess with the code 0.
  virtual std::optional<WindowsFailure> Terminate(Handle process) = 0;
  // An automatic-reset event, not signalled.
  virtual std::variant<Handle, WindowsFailure> MakeCancelEvent() = 0;
  virtual std::optional<WindowsFailure> SignalCancel(Handle event) = 0;
  // Blocks until `cancel` is signalled (the cancelled HRESULT; it wins when both are) or the child has
  // exited (its exit code as the system reports it).
  virtual std::variant<std::uint32_t, WindowsFailure> WaitForExit(Handle process, Handle cancel) = 0;
  virtual std::optional<WindowsFailure> Close(Handle handle) = 0;
};

// win32/processes.cpp
std::shared_ptr<ChildCalls> SystemChildCalls();

}  // namespace ombrix::windows
