#pragma once
// The local API server of the `run` mode on the daemon's Unix-domain socket. One server instance at a
// time: built with the caller's routing, started, its socket file touched every watch period; when
// the file has gone the instance is stopped and a new one is built with the routing installed again.
// Failures come out classified, so that the run mode can pick its exit code.

#include "daemon/endpoints/runtime/server/http_server.h"
#include "kernel/base/errors.h"
#include "kernel/runtime/runtime.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace app::daemon::server {

using app::daemon::endpoints::runtime::server::Call;
using app::daemon::endpoints::runtime::server::Routing;

// Configuring a server instance (its plug-ins and routes) failed; the cause is the failure.
QUILL_DECLARE_ERROR(ServerConfigurationFailure, quill::util::Error);
// Any other failure of a server run: binding, the callback, the watch, the stop.
QUILL_DECLARE_ERROR(ServerStartFailure, quill::util::Error);

using RoutingInstaller = std::function<void(Routing&)>;

struct ServerSettings {
  std::filesystem::path socketPath;
  std::chrono::nanoseconds watchPeriod = std::chrono::seconds(60);
  // A stopped instance's calls in progress may end by themselves within the grace period; then they
  // are cancelled. A call still running at the hard time-out is logged and left to end on its own,
  // with the instance and all the call reaches kept by the instance's task until it has.
  std::chrono::nanoseconds stopGracePeriod = std::chrono::milliseconds(2000);
  std::chrono::nanoseconds stopTimeout = std::chrono::milliseconds(3000);
  // The daemon's socket path and the watch period of the test switch.
  static ServerSettings daemonDefaults();
};

struct ServerFuncs {
  // Never returns normally: ends with ServerConfigurationFailure, ServerStartFailure or the caller's
  // cancellation. `onStarted` runs once, after the first instance listens.
  static quill::runtime::Task<void> runServerSuspending(std::function<void()> onStarted, RoutingInstaller installer,
                                                        ServerSettings settings = ServerSettings::daemonDefaults());
  // One run, its failure classified.
  static quill::runtime::Task<void> runServerSuspendingAndClassifyFailures(std::function<void()> onStarted,
                                                                          const RoutingInstaller& installer,
                                                                          const ServerSettings& settings);
  // One run: build, start, permissions, callback, watch, stop. Returns once the socket file has gone
  // and the instance has been stopped; a cancellation or failure stops the instance too, then passes.
  static quill::runtime::Task<void> runServerAndWatchSocketFile(std::function<void()> onStarted,
                                                               const RoutingInstaller& installer,
                                                               const ServerSettings& settings);
  // Sets the file's modification time to now; false when it is missing or cannot be touched.
  static quill::runtime::Task<bool> safeUpdateLastModified(std::filesystem::path socketFile);
};

struct ExtensionCallerFuncs {
  static constexpr const char* kExtensionCallerKey = "ExtensionCaller.extensionId";
  // The extension on whose behalf the call is made; nothing in the daemon sets it.
  static std::optional<std::string> getExtensionCaller(Call& call);
};

}  // namespace app::daemon::server
