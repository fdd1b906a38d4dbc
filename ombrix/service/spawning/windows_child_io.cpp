#include "ombrix/service/spawning/windows_child_io.h"

#include <system_error>
#include <thread>
#include <utility>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/service/spawning/windows_release.h"
#include "ombrix/windows/platform.h"

namespace ombrix::service::spawning {

namespace {

int CodeOf(const windows::WindowsFailure& failure) {
  // A failure of the layer's own, without a system code: the generic failure (E_FAIL).
  return failure.hresult ? *failure.hresult : static_cast<int>(0x80004005);
}

}  // namespace

boost::asio::awaitable<ReadOutcome> AsyncReader::ReadSome(std::span<std::uint8_t> buffer) {
  auto read = [calls = calls_, pipe = pipe_, buffer]() -> ReadOutcome {
    BlockedRead blocked;
    if (blocked.released()) return {0, 0, false};
    auto outcome = calls->Read(pipe->get(), buffer);
    if (auto* failure = std::get_if<windows::WindowsFailure>(&outcome))
      return ChildWaitsReleased() ? ReadOutcome{0, 0, false} : ReadOutcome{0, CodeOf(*failure), false};
    return {std::get<std::size_t>(outcome), 0, false};
  };
  co_return co_await lifecycle::RunBlocking(std::move(read));
}

boost::asio::awaitable<int> AsyncWriter::WriteAll(std::span<const std::uint8_t> data) {
  auto failure = co_await pipe_.WriteAll(data);
  co_return failure ? CodeOf(*failure) : 0;
}

int PtyControl::Resize(std::uint16_t rows, std::uint16_t cols) {
  std::lock_guard lock(mutex_);
  if (console_ == nullptr) return windows::HresultFromWin32(6);  // ERROR_INVALID_HANDLE
  auto failure = windows::platform::ResizeConsole(console_, {rows, cols});
  return failure ? CodeOf(*failure) : 0;
}

void PtyControl::DefaultRelease(void* console) { windows::platform::ReleaseConsole(console); }

void* PtyControl::Take() {
  std::lock_guard lock(mutex_);
  return std::exchange(console_, nullptr);
}

void PtyControl::Close() {
  if (void* console = Take()) release_(console);
}

namespace {

// A console's close handed to the blocking pool. Work that the pool refuses or drops unrun (it has
// stopped) is destroyed unrun: the close then happens on a thread of its own, so that it is never lost
// and never waits on the thread that let the console go.
class PendingClose {
 public:
  PendingClose(void* console, PtyControl::Release release) : console_(console), release_(release) {}
  ~PendingClose() {
    if (console_ == nullptr) return;
    try {
      std::thread([release = release_, console = console_] { release(console); }).detach();
    } catch (const std::system_error&) {
      release_(console_);  // no thread to spare: here, then
    }
  }
  PendingClose(const PendingClose&) = delete;
  PendingClose& operator=(const PendingClose&) = delete;
  void Run() { release_(std::exchange(console_, nullptr)); }

 private:
  void* console_;
  PtyControl::Release release_;
};

}  // namespace

PtyControl::~PtyControl() {
  void* console = Take();
  if (console == nullptr) return;
  auto* runtime = lifecycle::AgentRuntime::Running();
  if (runtime == nullptr) {
    release_(console);
    return;
  }
  runtime->blocking_pool().Submit([close = std::make_shared<PendingClose>(console, release_)] { close->Run(); });
}

}  // namespace ombrix::service::spawning
