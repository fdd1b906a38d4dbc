#pragma once
// The `run` mode: refuses unsafe privileges, creates its directories, logs to its own file, reads its
// configuration, takes the single-instance lock, publishes its socket and start-up information, runs
// the daemon stack and turns the way it ended into the process exit code, which it appends to the log.

#include "applib/http/http_client.h"
#include "daemon/core/config/config.h"
#include "daemon/core/elevation/privilege_check.h"
#include "daemon/core/shared/exit_code.h"

#include <chrono>
#include <memory>
#include <string_view>

namespace app::daemon::startup {

using app::daemon::network::HttpClientProvider;

struct Daemon {
  static constexpr std::string_view DAEMON_RUN_LAUNCH_ARG = "run";

  // Never returns: ends the process with one of the codes 80 to 89.
  [[noreturn]] static void daemonMain(std::chrono::steady_clock::time_point startMark);

  // All of `daemonMain` after its privilege check: the directories, the log and the daemon stack;
  // answers the exit code, which is in the log already.
  static shared::DaemonExitCode startUp(std::chrono::steady_clock::time_point startMark);

  // From the instance lock to the end of the daemon stack.
  static shared::DaemonExitCode innerMain(std::shared_ptr<HttpClientProvider> httpClientProvider,
                                          std::chrono::steady_clock::time_point startMark,
                                          std::shared_ptr<const config::DaemonConfig> config);
};

using app::daemon::elevation::ElevatedPrivilegeCheck;

}  // namespace app::daemon::startup
