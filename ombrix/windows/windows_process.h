#pragma once
// A started Windows child and its operations: interruption is refused, a kill ends it with the code
// 137, a termination makes it call ExitProcess itself, and a wait holds one thread of the blocking
// pool until the child exits or the wait is given up, which signals the wait's own event and so
// releases that thread.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "ombrix/windows/child_calls.h"
#include "ombrix/windows/file_metadata.h"  // kInterruptRefused

namespace ombrix::windows {

// A one-shot action: run by Run() or, at the latest, when the guard goes; exactly once, from any
// thread.
class Guard {
 public:
  explicit Guard(std::function<void()> action) : action_(std::move(action)) {}
  ~Guard() { Run(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  void Run();

 private:
  std::mutex mutex_;
  std::function<void()> action_;
};

struct WindowsExitStatus {
  std::uint32_t exit_code = 0;  // as the system reports it
  bool killed = false;          // a kill or a termination had succeeded when the wait completed
  bool operator==(const WindowsExitStatus&) const = default;
};

// The kind unsupported: E_NOTIMPL.
inline constexpr std::int32_t kUnsupportedHresult = static_cast<std::int32_t>(0x80004001);

class WindowsProcess : public std::enable_shared_from_this<WindowsProcess> {
 public:
  WindowsProcess(std::shared_ptr<ChildCalls> calls, ChildCalls::Handle process, ChildCalls::Handle thread,
                 std::uint32_t pid);
  std::uint32_t pid() const { return pid_; }
  bool killed() const { return killed_.load(); }

  // Always the unsupported failure; the child is not touched.
  WindowsFailure Interrupt() const;
  std::optional<WindowsFailure> Kill();
  std::optional<WindowsFailure> Terminate();
  // Waits on the blocking pool of the current runtime. A waiter's failure carries the context
  // "pid: <pid>". Cancelling or dropping the awaiting task signals the wait's event: the waiter ends
  // with the cancelled HRESULT and the child runs on.
  boost::asio::awaitable<std::variant<WindowsExitStatus, WindowsFailure>> Wait2();

 private:
  // Kill and Terminate: the call in its spans; `killed` once it has succeeded.
  std::optional<WindowsFailure> EndChild(std::string_view operation, std::string_view event,
                                         std::optional<WindowsFailure> (ChildCalls::*call)(ChildCalls::Handle));

  std::shared_ptr<ChildCalls> calls_;
  std::shared_ptr<OwnedHandle> process_;
  OwnedHandle thread_;
  const std::uint32_t pid_;
  std::atomic<bool> killed_{false};
};

}  // namespace ombrix::windows
