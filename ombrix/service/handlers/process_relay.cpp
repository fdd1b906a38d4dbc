#include "ombrix/service/handlers/process_relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "ombrix/entry/lifecycle/span_executor.h"
#include "ombrix/logging/log.h"
#include "ombrix/protocol/codec.h"
#include "ombrix/service/handlers/method_frame.h"

namespace ombrix::service::handlers {

namespace {

namespace asio = boost::asio;
using protocol::MessageFromProcess;
using protocol::MessageToProcess;
using logging::Level;

logging::Field Pid(std::int64_t pid) { return logging::Num("pid", pid); }

// Passes the client's input on to the process until the client's stream ends, fails or sends an
// empty message, or the process's input is closed.
asio::awaitable<void> ForwardInput(transport::MessageStream<MessageToProcess> inbound, std::int64_t pid,
                                   std::shared_ptr<ProcessInputQueue::Sender> input) {
  for (;;) {
    auto item = co_await inbound.Next();
    if (!item) co_return;
    if (item->index() == 1) {
      OMBRIX_INFO(kHandlerTarget, "Received an error from gRPC stream",
                  {Pid(pid), logging::Raw("status", transport::DebugString(std::get<1>(*item)))});
      co_return;
    }
    auto& message = std::get<0>(*item);
    if (std::holds_alternative<std::monostate>(message.message)) co_return;
    OMBRIX_TRACE(kHandlerTarget, "Received message for the process",
                 {Pid(pid), logging::Raw("request", protocol::TextOf(message))});
    ProcessInput forwarded;
    if (auto* data = std::get_if<MessageToProcess::Stdin>(&message.message)) {
      forwarded = std::make_shared<const protocol::Bytes>(std::move(data->value));
    } else if (std::holds_alternative<MessageToProcess::StdinEof>(message.message)) {
      forwarded = EndOfInput{};
    } else {
      OMBRIX_WARN(kHandlerTarget, "Received unexpected message",
                  {Pid(pid), logging::Raw("request", protocol::TextOf(message))});
      continue;
    }
    const bool sent = co_await input->Send(std::move(forwarded));
    if (!sent) {
      OMBRIX_INFO(kHandlerTarget, "Failed to transfer a message from grpc to the process services", {Pid(pid)});
      co_return;
    }
  }
}

asio::awaitable<void> ReportFailedStart(const FailedStart& failure, const std::string& executable,
                                        const std::shared_ptr<ResponseSender<MessageFromProcess>>& sender) {
  std::string text = "Couldn't run " + executable + ": " + std::to_string(failure.error_number) + ": " + failure.text;
  OMBRIX_WARN(kHandlerTarget, "Exec error " + text, {logging::Str("message", text)});
  MessageFromProcess message;
  message.message = MessageFromProcess::StartFailure{protocol::ErrnoMessage{failure.error_number, text, 0}};
  co_await sender->Send(std::move(message));
}

}  // namespace

asio::awaitable<void> SendMessagesToAndFromProcess(StartOutcome outcome, std::string executable,
                                                   std::shared_ptr<ResponseSender<MessageFromProcess>> sender,
                                                   transport::MessageStream<MessageToProcess> inbound) {
  if (auto* failure = std::get_if<FailedStart>(&outcome)) co_return co_await ReportFailedStart(*failure, executable, sender);
  auto& process = std::get<StartedProcess>(outcome);
  MessageFromProcess started;
  started.message = MessageFromProcess::StartSuccess{protocol::Pid{process.pid}};
  const bool sent = co_await sender->Send(std::move(started));
  if (!sent) {
    OMBRIX_INFO(kHandlerTarget, "Failed to send process start success", {Pid(process.pid)});
    co_return;
  }
  // Only after StartSuccess is queued does any client message reach the process.
  asio::co_spawn(lifecycle::InCurrentSpan(co_await asio::this_coro::executor),
                 ForwardInput(std::move(inbound), process.pid, std::move(process.input)), asio::detached);
  auto status = co_await process.exit_status->Receive();
  if (!status) {
    OMBRIX_WARN(kHandlerTarget, "Exit code not received from the process", {Pid(process.pid)});
  } else {
    MessageFromProcess exited;
    exited.message = MessageFromProcess::ExitStatus{std::move(*status)};
    OMBRIX_TRACE(kHandlerTarget, "Going to send a message from the process",
                 {Pid(process.pid), logging::Raw("grpc_msg", protocol::TextOf(exited))});
    std::string text = protocol::TextOf(exited);
    const bool sent = co_await sender->Send(std::move(exited));
    if (!sent)
      OMBRIX_INFO(kHandlerTarget, "Failed to send message from the process over gRPC",
                  {Pid(process.pid), logging::Raw("message", text)});
  }
  OMBRIX_DEBUG(kHandlerTarget, "Finished sending events into gRPC stream", {Pid(process.pid)});
}

void StartProcessRelay(const asio::any_io_executor& executor, StartOutcome outcome, std::string executable,
                       std::shared_ptr<ResponseSender<MessageFromProcess>> sender,
                       transport::MessageStream<MessageToProcess> inbound) {
  auto span = logging::SpanIfEnabled(Level::Trace, "send_messages_to_and_from_process", kHandlerTarget);
  auto spanned = span ? lifecycle::WithSpan(executor, span->data()) : executor;
  asio::co_spawn(spanned,
                 SendMessagesToAndFromProcess(std::move(outcome), std::move(executable), std::move(sender),
                                              std::move(inbound)),
                 asio::detached);
}

}  // namespace ombrix::service::handlers
