#include "ombrix/service/processes/supervision.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/processes/platform_service.h"

namespace ombrix::service::processes {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kTarget = "ombrix_service::processes::definition";

logging::Field Err(int error_number) { return logging::Str("err", spawning::ErrnoText(error_number)); }

int CarryOut(spawning::ChildHandle& handle, const DestroyRequest& request) {
  switch (request.kind) {
    case DestroyRequest::Kind::kInterrupt: return handle.Interrupt();
    case DestroyRequest::Kind::kKill: return handle.Kill();
    case DestroyRequest::Kind::kSignal: return handle.SendSignal(request.signal);
  }
  return 0;
}

void CarryOutLogged(spawning::ChildHandle& handle, const DestroyRequest& request) {
  OMBRIX_DEBUG(kTarget, "Received request to destroy the process", {logging::Raw("request", TextOf(request))});
  if (int error = CarryOut(handle, request))
    OMBRIX_INFO(kTarget, "Failed to destroy the process", {logging::Raw("request", TextOf(request)), Err(error)});
}

// Carries out requests until the child exits; its exit status then. Once the child is reaped a
// delivery fails rather than reach a process that reused the pid.
asio::awaitable<spawning::ChildExit> ServeUntilExit(RequestQueue::Receiver& requests, spawning::ChildHandle& handle) {
  // Ends when the queue is closed at the exit (CloseOnExit) or no sender is left.
  while (auto request = co_await requests.Receive()) CarryOutLogged(handle, *request);
  co_return co_await handle.Wait2();
}

// Closes the queue once the child is reaped: requests queued by then are still carried out (and
// fail), later ones are refused at once, and the request loop ends without being cancelled.
asio::awaitable<void> CloseOnExit(std::shared_ptr<spawning::ChildHandle> handle,
                                  std::shared_ptr<RequestQueue::Receiver> requests) {
  co_await handle->Wait2();
  requests->Close();
}

asio::awaitable<void> FeedStdin(std::shared_ptr<handlers::ProcessInputQueue::Receiver> items,
                                std::unique_ptr<spawning::AsyncWriter> writer,
                                std::shared_ptr<spawning::ChildHandle> handle) {
  auto span = logging::SpanIfEnabled(logging::Level::Debug, "transfer_stdin", kTarget);
  int error = co_await lifecycle::InSpan(std::move(span), TransferStdin(std::move(items), std::move(writer)));
  if (!error) co_return;
  if (int kill_error = handle->Kill()) {
    OMBRIX_DEBUG(kTarget, "Failed to send kill signal to the process", {Err(kill_error)});
  } else {
    OMBRIX_DEBUG(kTarget, "Successfully sent kill signal to the process");
  }
}

asio::awaitable<void> Supervise(Supervised s) {
  auto executor = co_await asio::this_coro::executor;
  lifecycle::TaskHandle stdin_task =
      lifecycle::SpawnCancellable(executor, FeedStdin(s.stdin_items, std::move(s.stdin_writer), s.handle));
  asio::co_spawn(executor, CloseOnExit(s.handle, s.requests), lifecycle::PanicOnFailure);
  auto exit = co_await ServeUntilExit(*s.requests, *s.handle);
  // Input waited for ends with the closed queue; a write still in progress is cancelled.
  s.stdin_items->Close();
  s.stdin_items.reset();
  stdin_task.Cancel();
  auto text = spawning::TextOf(exit.status);
  OMBRIX_TRACE(kTarget, "Process exited. The exit status will be sent after stdout and stderr.",
               {logging::Raw("exit_status", text)});
  // Closed since the process was reaped, before its status is out: from then on a request, one
  // waiting for room included, fails at once (ProcessExited).
  s.requests.reset();
  OMBRIX_DEBUG(kTarget, "Sending the exit status", {logging::Raw("exit_status", text)});
  const bool sent = co_await s.exit_status->Send(ExitStatusMessage(exit.status));
  if (!sent)
    OMBRIX_INFO(kTarget, "Failed to send exit status");
  s.exit_status.reset();
  co_await s.stdout_attached.Wait();
  co_await s.stderr_attached.Wait();
  s.handle.reset();
  s.table->Remove(s.pid, s.serial);
}

}  // namespace

protocol::ExitStatus ExitStatusMessage(const spawning::ProcessExitCode& status) {
  protocol::ExitStatus message;
  switch (status.kind) {
    case spawning::ProcessExitCode::Kind::kCode: message.status = protocol::ExitStatus::Code{status.code}; break;
    case spawning::ProcessExitCode::Kind::kSignal:
      message.status = protocol::ExitStatus::Signal{status.signal};
      break;
    case spawning::ProcessExitCode::Kind::kOther: message.status = protocol::ExitStatus::Other{}; break;
  }
  return message;
}

void StartSupervision(const asio::any_io_executor& executor, Supervised supervised) {
  auto span = logging::SpanIfEnabled(logging::Level::Debug, "transfer_stdin_and_exit_status", kTarget,
                                     {logging::Num("pid", supervised.pid)});
  asio::co_spawn(lifecycle::InCurrentSpan(executor),
                 lifecycle::InSpan(std::move(span), Supervise(std::move(supervised))), lifecycle::PanicOnFailure);
}

asio::awaitable<int> TransferStdin(std::shared_ptr<handlers::ProcessInputQueue::Receiver> items,
                                   std::unique_ptr<spawning::AsyncWriter> writer) {
  int error = 0;
  while (auto item = co_await items->Receive()) {
    if (auto* data = std::get_if<std::shared_ptr<const protocol::Bytes>>(&*item)) {
      OMBRIX_TRACE(kTarget, "Received message to process", {logging::Raw("msg", "Data(" + std::to_string((*data)->size()) + ")")});
      if (!writer) {
        OMBRIX_INFO(kTarget, "Attempt to write into closed stdin");
        continue;
      }
      std::span<const std::uint8_t> bytes((*data)->data(), (*data)->size());
      auto span = logging::SpanIfEnabled(logging::Level::Debug, "stdin", kTarget,
                                         {logging::Num("data_len", static_cast<long long>(bytes.size()))});
      if ((error = co_await lifecycle::InSpan(std::move(span), writer->WriteAll(bytes)))) break;
    } else {
      OMBRIX_TRACE(kTarget, "Received message to process", {logging::Raw("msg", "Eof")});
      if (!writer) {
        OMBRIX_INFO(kTarget, "Attempt to close already closed stdin");
        continue;
      }
      auto span = logging::SpanIfEnabled(logging::Level::Debug, "stdin_eof", kTarget);
      std::optional<logging::SpanGuard> entered;
      if (span) entered.emplace(*span);
      writer.reset();
    }
  }
  if (error) OMBRIX_INFO(kTarget, "", {logging::Str("error", SystemErrorText(error))});
  co_return error;
}

void TerminateThenKill(std::shared_ptr<spawning::ChildHandle> handle, std::string name) {
  lifecycle::Spawn([](std::shared_ptr<spawning::ChildHandle> handle, std::string name) -> asio::awaitable<void> {
    constexpr std::string_view kUnix = "ombrix_service::processes::unix";
    if (int error = handle->Terminate()) OMBRIX_DEBUG(kUnix, "Failed to terminate " + name, {Err(error)});
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(3));
    auto first = co_await (handle->Wait2() || timer.async_wait(asio::use_awaitable));
    if (first.index() == 0) co_return;
    if (int error = handle->Kill()) OMBRIX_DEBUG(kUnix, "Failed to kill " + name, {Err(error)});
  }(std::move(handle), std::move(name)));
}

}  // namespace ombrix::service::processes
