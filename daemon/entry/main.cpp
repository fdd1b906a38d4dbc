// velmorad: the daemon program. `run` starts the daemon; the other modes come with the launcher.

#include "daemon/core/shared/exit_code.h"
#include "daemon/core/startup/daemon.h"

#include <chrono>
#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
  const auto startMark = std::chrono::steady_clock::now();
  using app::daemon::startup::Daemon;
  if (argc >= 2 && std::string_view(argv[1]) == Daemon::DAEMON_RUN_LAUNCH_ARG) Daemon::daemonMain(startMark);
  std::cerr << "Usage: velmorad run" << std::endl;
  return app::daemon::shared::DaemonExitCode::Launcher::INVALID_ARGS.code();
}
