#pragma once
// The Win32 calls made on a started child, as a seam: win32/processes.cpp gives the system's; a test
// gives a stand-in that keeps the same contract. The portable side never opens <windows.h>.

#include <cstdint>
#include <memory>
#include <cstddef>
#include <optional>
#include <span>
#include <variant>

#include "ombrix/windows/handles.h"
#include "ombrix/windows/windows_error.h"

namespace ombrix::windows {

class ChildCalls : public HandleCloser {
 public:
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
};

// win32/processes.cpp
std::shared_ptr<ChildCalls> SystemChildCalls();

// The blocking calls on the agent's ends of a child's anonymous pipes.
class PipeCalls : public HandleCloser {
 public:
  // Blocks until some bytes (their count), the end of the pipe (0: its other end is closed) or a
  // failure.
  virtual std::variant<std::size_t, WindowsFailure> Read(Handle pipe, std::span<std::uint8_t> buffer) = 0;
  // Blocks until some of `data` is written (the count) or a failure.
  virtual std::variant<std::size_t, WindowsFailure> Write(Handle pipe, std::span<const std::uint8_t> data) = 0;
};

// win32/processes.cpp
std::shared_ptr<PipeCalls> SystemPipeCalls();

}  // namespace ombrix::windows
