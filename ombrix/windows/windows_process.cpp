#include "ombrix/windows/windows_process.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/logging/log.h"

namespace ombrix::windows {

namespace {

namespace asio = boost::asio;
namespace lg = ombrix::logging;

constexpr std::string_view kProcessTarget = "exec::windows::process";

lg::Field HandleField(std::string_view name, ChildCalls::Handle handle) {
  return lg::Num(name, reinterpret_cast<std::uintptr_t>(handle));
}

// The outer span of an operation (the pid) around its inner one (the handle), both entered here.
struct OperationSpans {
  OperationSpans(std::string_view name, std::uint32_t pid, std::string_view handle_field, ChildCalls::Handle handle)
      : outer(lg::Level::Info, name, kProcessTarget, {lg::Num("pid", pid)}),
        outer_entered(outer),
        inner(lg::Level::Info, name, kProcessTarget, {HandleField(handle_field, handle)}),
        inner_entered(inner) {}
  lg::Span outer;
  lg::SpanGuard outer_entered;
  lg::Span inner;
  lg::SpanGuard inner_entered;
};

using WaitOutcome = std::variant<std::uint32_t, WindowsFailure>;

// The waiter's body, on a thread of the blocking pool.
WaitOutcome AwaitExit(ChildCalls& calls, ChildCalls::Handle process, ChildCalls::Handle cancel) {
  auto outcome = calls.WaitForExit(process, cancel);
  if (auto* failure = std::get_if<WindowsFailure>(&outcome)) {
    if (failure->hresult == kCancelledHresult) {
      OMBRIX_TRACE(kProcessTarget, "waiter has been cancelled");
    } else {
      OMBRIX_DEBUG(kProcessTarget, "waiter has failed", {lg::Str("error", TextOf(*failure))});
    }
  } else {
    OMBRIX_TRACE(kProcessTarget, "waiter has finished waiting for the process",
                 {lg::Num("exit_code", std::get<std::uint32_t>(outcome))});
  }
  return outcome;
}

// Runs the waiter on the blocking pool and completes on the caller's executor. A cancellation of the
// awaiting task runs `cancel` (which signals the waiter's event) at once.
asio::awaitable<WaitOutcome> RunWaiter(std::shared_ptr<ChildCalls> calls, std::shared_ptr<OwnedHandle> event,
                                       std::shared_ptr<OwnedHandle> process, std::shared_ptr<Guard> cancel,
                                       lg::Span span) {
  auto outcome = std::make_shared<std::optional<WaitOutcome>>();
  // A named initiation: g++ 12 may destroy a lambda temporary inside a co_await expression twice.
  auto initiation = [&](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([cancel](asio::cancellation_type) { cancel->Run(); });
    auto executor = asio::get_associated_executor(handler);
    auto completion = std::make_shared<decltype(handler)>(std::move(handler));
    auto work = std::make_shared<asio::executor_work_guard<decltype(executor)>>(executor);
    auto waiter = [calls, event, process, span, outcome, completion, work, slot]() mutable {
      {
        lg::SpanGuard entered(span);
        outcome->emplace(AwaitExit(*calls, process->get(), event->get()));
      }
      event.reset();
      process.reset();
      asio::dispatch(work->get_executor(), [completion, work, slot]() mutable {
        if (slot.is_connected()) slot.clear();
        (*completion)();
      });
    };
    lifecycle::AgentRuntime::Current().blocking_pool().Submit(std::move(waiter));
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
  co_return std::move(**outcome);
}

}  // namespace

void Guard::Run() {
  std::function<void()> action;
  {
    std::lock_guard lock(mutex_);
    action.swap(action_);
  }
  if (action) action();
}

WindowsProcess::WindowsProcess(std::shared_ptr<ChildCalls> calls, ChildCalls::Handle process, ChildCalls::Handle thread,
                               std::uint32_t pid)
    : calls_(calls), process_(std::make_shared<OwnedHandle>(calls, process)), thread_(calls, thread), pid_(pid) {}

WindowsFailure WindowsProcess::Interrupt() const {
  OperationSpans spans("interrupt", pid_, "_handle", process_->get());
  return WindowsFailure{kUnsupportedHresult, std::string(kInterruptRefused)};
}

std::optional<WindowsFailure> WindowsProcess::Kill() {
  return EndChild("kill", "kill program", &ChildCalls::Kill);
}

std::optional<WindowsFailure> WindowsProcess::Terminate() {
  return EndChild("terminate", "terminate program", &ChildCalls::Terminate);
}

std::optional<WindowsFailure> WindowsProcess::EndChild(std::string_view operation, std::string_view event,
                                                       std::optional<WindowsFailure> (ChildCalls::*call)(ChildCalls::Handle)) {
  OperationSpans spans(operation, pid_, "handle", process_->get());
  OMBRIX_DEBUG(kProcessTarget, event);
  auto failure = ((*calls_).*call)(process_->get());
  if (!failure) killed_.store(true);
  return failure;
}

boost::asio::awaitable<std::variant<WindowsExitStatus, WindowsFailure>> WindowsProcess::Wait2() {
  auto self = shared_from_this();
  lg::Span outer(lg::Level::Info, "wait2", kProcessTarget, {lg::Num("pid", pid_)});
  std::optional<lg::Span> waiter_span;
  std::shared_ptr<OwnedHandle> event;
  {
    lg::SpanGuard entered(outer);
    OMBRIX_TRACE(kProcessTarget, "wait program");
    auto made = calls_->MakeCancelEvent();
    if (auto* failure = std::get_if<WindowsFailure>(&made)) co_return *failure;
    event = std::make_shared<OwnedHandle>(calls_, std::get<ChildCalls::Handle>(made));
    waiter_span.emplace(lg::Level::Info, "process waiter", kProcessTarget);
  }
  // Signals the event once on every way out of the wait, and at once when the wait is cancelled.
  auto cancel = std::make_shared<Guard>([calls = calls_, event]() mutable {
    if (auto failure = calls->SignalCancel(event->get()))
      OMBRIX_WARN(kProcessTarget, "failed to set cancellation", {lg::Str("err", TextOf(*failure))});
    event.reset();
  });
  struct RunOnExit {
    std::shared_ptr<Guard> guard;
    ~RunOnExit() { guard->Run(); }
  } run_on_exit{cancel};
  auto waited = co_await RunWaiter(calls_, event, process_, cancel, std::move(*waiter_span));
  event.reset();
  if (auto* failure = std::get_if<WindowsFailure>(&waited))
    co_return WithContext(std::move(*failure), "pid: " + std::to_string(pid_));
  co_return WindowsExitStatus{std::get<std::uint32_t>(waited), killed_.load()};
}

}  // namespace ombrix::windows
