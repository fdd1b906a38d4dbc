#include "ombrix/service/spawning/windows_child.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/service/spawning/windows_release.h"
#include "ombrix/logging/log.h"
#include "ombrix/windows/platform.h"

namespace ombrix::service::spawning {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
constexpr std::string_view kTarget = "exec::windows::process";

// The wait, boxed: the race below would flatten a bare variant into its own.
struct Waiting {
  std::variant<windows::WindowsExitStatus, windows::WindowsFailure> value;
};

boost::asio::awaitable<Waiting> Waited(std::shared_ptr<windows::WindowsProcess> process) {
  co_return Waiting{co_await process->Wait2()};
}

int CodeOf(const std::optional<windows::WindowsFailure>& failure) {
  if (!failure) return 0;
  return failure->hresult ? *failure->hresult : static_cast<int>(0x80004005);  // E_FAIL
}

}  // namespace

std::string ErrnoText(int hresult) {
  // The one refusal among a child's operations that the system does not word: its interruption.
  if (hresult == windows::kUnsupportedHresult) return std::string(windows::kInterruptRefused);
  return windows::platform::SystemErrorText(hresult);
}

int WindowsChild::Interrupt() { return CodeOf(process_->Interrupt()); }
int WindowsChild::Kill() { return CodeOf(process_->Kill()); }
int WindowsChild::Terminate() { return CodeOf(process_->Terminate()); }
int WindowsChild::SendSignal(int) { return windows::kUnsupportedHresult; }

boost::asio::awaitable<ChildExit> WindowsChild::Wait2() {
  ReleasableWait release;
  auto first = co_await (Waited(process_) || release.Wait());
  if (first.index() == 1) co_return ChildExit{process_->killed(), ProcessExitCode::Other()};
  auto waited = std::move(std::get<0>(first).value);
  if (auto* failure = std::get_if<windows::WindowsFailure>(&waited)) {
    OMBRIX_DEBUG(kTarget, "Failed to wait for the process", {logging::Str("err", windows::TextOf(*failure))});
    co_return ChildExit{process_->killed(), ProcessExitCode::Other()};
  }
  const auto status = std::get<windows::WindowsExitStatus>(waited);
  if (!exited_.exchange(true) && console_) {
    // Closing a console may wait until its last output is read: never on a worker.
    lifecycle::AgentRuntime::Current().blocking_pool().Submit([console = console_] { console->Close(); });
  }
  co_return ChildExit{status.killed, ProcessExitCode::Code(static_cast<int>(status.exit_code))};
}

boost::asio::awaitable<ExitOutcome> WindowsChild::Wait() { co_return OutcomeOf(co_await Wait2()); }

}  // namespace ombrix::service::spawning
