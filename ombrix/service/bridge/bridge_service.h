#pragma once
// The external command bridge: launchers that start the agent's `external-cli` mode, one owner-only
// Unix-domain socket beside each, and the commands that connect through them, registered under the
// process id that the kernel reports for the connection's peer (a connection of another user, or one
// whose launch data names another process, is refused). A client learns of each command on the
// stream of the call that created its launcher and takes it over once, by its pid.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "ombrix/entry/lifecycle/bounded_queue.h"
#include "ombrix/entry/lifecycle/signals.h"
#include "ombrix/service/bridge/wire.h"
#include "ombrix/service/external_cli_dir.h"

namespace ombrix::bridge {

using ToCommandQueue = lifecycle::BoundedQueue<MessageToCommand>;
using FromCommandQueue = lifecycle::BoundedQueue<SubsequentMessage>;
using LaunchQueue = lifecycle::BoundedQueue<Launch>;

// A launcher's listener, bound but not yet serving (listener.h).
class PendingListener;

// A connected command that no client has taken over yet. Dropping it ends both directions.
struct ExternalCliProcess {
  Launch launch_data;
  std::shared_ptr<ToCommandQueue::Sender> messages_to;
  std::shared_ptr<FromCommandQueue::Receiver> messages_from;
};

class ExternalCliBridge {
 public:
  explicit ExternalCliBridge(std::shared_ptr<service::ExternalCliDirectory> directory,
                             std::filesystem::path executable = {});
  ~ExternalCliBridge();

  struct Created {
    std::string launcher;
    std::shared_ptr<LaunchQueue::Receiver> launches;
  };
  // Writes a launcher, starts its socket's listener and the registration of the commands that
  // connect; `launches` gets each one's launch data and ends once the launcher is removed.
  boost::asio::awaitable<std::variant<Created, service::PathFailure>> Create(std::string file_prefix,
                                                                            std::optional<std::string> exact_name);
  // Stops the launcher's listener and deletes the launcher (with its own directory, for an exact
  // name). A path that no Create made fails with "External CLI path not registered".
  boost::asio::awaitable<std::optional<lifecycle::IoError>> Remove(std::string launcher);
  // Takes the command registered under `pid` out of the registry.
  std::optional<ExternalCliProcess> Lookup(std::int64_t pid);
  // At the end of serving: every launcher still registered is stopped and deleted.
  void RemoveLaunchers();

  struct Registry;

 private:
  struct Prepared {
    std::string launcher;
    std::shared_ptr<PendingListener> listener;
    std::optional<lifecycle::IoError> listen_failure;
  };
  std::variant<Prepared, service::PathFailure> PrepareLauncher(const boost::asio::any_io_executor& strand,
                                                               const std::string& file_prefix,
                                                               const std::optional<std::string>& exact_name);
  boost::asio::awaitable<std::variant<Created, service::PathFailure>> CreateLauncher(
      boost::asio::any_io_executor executor, std::string file_prefix, std::optional<std::string> exact_name);
  boost::asio::awaitable<std::optional<lifecycle::IoError>> RemoveLauncher(std::string launcher);

  struct LauncherEntry {
    std::shared_ptr<lifecycle::Event> stop;
    bool in_own_directory = false;
  };
  std::shared_ptr<service::ExternalCliDirectory> directory_;
  std::filesystem::path executable_;
  std::mutex launchers_mutex_;
  std::unordered_map<std::string, LauncherEntry> launchers_;
  std::shared_ptr<Registry> processes_;
};

}  // namespace ombrix::bridge
