#pragma once
// The life of a started process after its start: its supervision task feeds its standard input,
// carries out destroy requests until it exits, delivers its exit status, and removes its record once
// both outputs were attached. Also the clean-up of an auxiliary child: terminate, then kill after 3 s.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "ombrix/service/handlers/process_relay.h"
#include "ombrix/service/processes/process_table.h"

namespace ombrix::service::processes {

struct Supervised {
  OmbrixPid pid = 0;
  std::uint64_t serial = 0;
  std::shared_ptr<ProcessTable> table;
  std::shared_ptr<spawning::ChildHandle> handle;
  std::unique_ptr<spawning::AsyncWriter> stdin_writer;  // may be absent
  std::shared_ptr<handlers::ProcessInputQueue::Receiver> stdin_items;
  std::shared_ptr<RequestQueue::Receiver> requests;
  std::shared_ptr<handlers::ExitStatusQueue::Sender> exit_status;
  AttachSignal::Receiver stdout_attached;
  AttachSignal::Receiver stderr_attached;
};

// Starts the supervision task, detached, on `executor` (the starting call's, so that a start's
// work stays on its thread) inside the current span.
void StartSupervision(const boost::asio::any_io_executor& executor, Supervised supervised);

// Writes the items of `items` to `writer` in order until the queue ends (0) or a write or the close
// fails (its errno). Data with no writer (none given, or after the end of input) is dropped.
boost::asio::awaitable<int> TransferStdin(std::shared_ptr<handlers::ProcessInputQueue::Receiver> items,
                                          std::unique_ptr<spawning::AsyncWriter> writer);

// Terminates an auxiliary child and kills it when it has not exited 3 seconds later; detached.
void TerminateThenKill(std::shared_ptr<spawning::ChildHandle> handle, std::string name);

// The wire form of an exit status.
protocol::ExitStatus ExitStatusMessage(const spawning::ProcessExitCode& status);

}  // namespace ombrix::service::processes
