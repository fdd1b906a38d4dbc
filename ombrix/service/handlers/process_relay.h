#pragma once
// The relay of a StartProcess call once the process service has answered: the start outcome first,
// then the process's exit status, on the call's response channel; a companion task forwards the
// client's later Stdin and StdinEof messages to the process's input. The relay never sends a status:
// a failed start is the stream's one StartFailure message.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/entry/lifecycle/bounded_queue.h"
#include "ombrix/service/handlers/response_channel.h"

namespace ombrix::service::handlers {

// An item of a process's input: data for its standard input, or the end of it.
struct EndOfInput {};
using ProcessInput = std::variant<std::shared_ptr<const protocol::Bytes>, EndOfInput>;
using ProcessInputQueue = lifecycle::BoundedQueue<ProcessInput>;
// The exit status, delivered once; a queue that ends without one means the status was lost.
using ExitStatusQueue = lifecycle::BoundedQueue<protocol::ExitStatus>;

struct StartedProcess {
  std::shared_ptr<ProcessInputQueue::Sender> input;
  std::int64_t pid = 0;
  std::shared_ptr<ExitStatusQueue::Receiver> exit_status;
};
struct FailedStart {
  std::int32_t error_number = 0;
  std::string text;
};
using StartOutcome = std::variant<StartedProcess, FailedStart>;

// Starts the relay as a detached task on `executor`, inside a trace span of its name.
void StartProcessRelay(const boost::asio::any_io_executor& executor, StartOutcome outcome, std::string executable,
                       std::shared_ptr<ResponseSender<protocol::MessageFromProcess>> sender,
                       transport::MessageStream<protocol::MessageToProcess> inbound);

boost::asio::awaitable<void> SendMessagesToAndFromProcess(
    StartOutcome outcome, std::string executable, std::shared_ptr<ResponseSender<protocol::MessageFromProcess>> sender,
    transport::MessageStream<protocol::MessageToProcess> inbound);

}  // namespace ombrix::service::handlers
