#pragma once
// A launcher's listener: the Unix-domain socket beside it on Linux, its named pipe on Windows. Each
// command that connects and sends its launch data is handed over as an ExternalCliProcess.

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "ombrix/entry/lifecycle/bounded_queue.h"
#include "ombrix/entry/lifecycle/io_error.h"
#include "ombrix/entry/lifecycle/signals.h"
#include "ombrix/service/bridge/bridge_service.h"

namespace ombrix::bridge {

using ProcessQueue = lifecycle::BoundedQueue<ExternalCliProcess>;

// The agent's own executable, which launchers start.
std::filesystem::path OwnExecutable(std::error_code& error);

struct BoundListener {
  std::shared_ptr<PendingListener> listener;  // none when binding failed
  std::optional<lifecycle::IoError> failure;
};
// Binds the launcher's listener on `strand` (blocking: a socket file is made).
BoundListener BindListener(const boost::asio::any_io_executor& strand, const std::string& launcher);

// Starts serving the bound listener until `stop` is set; the records of connected commands come on
// the returned channel, which ends when serving has ended.
std::shared_ptr<ProcessQueue::Receiver> Listen(std::shared_ptr<PendingListener> listener, const std::string& launcher,
                                               std::shared_ptr<lifecycle::Event> stop);

}  // namespace ombrix::bridge
