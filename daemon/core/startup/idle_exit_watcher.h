#pragma once
// Ends the daemon when nobody needs it: while no application process is known, a count-down of the
// idle timeout runs, restarted by every handled request; when it runs out, the root job is cancelled
// with GracefulIdleExitException. The server plug-in "RequestActivity" raises the activity signal.

#include "daemon/endpoints/runtime/server/http_server.h"
#include "kernel/runtime/runtime.h"

#include <chrono>

namespace app::daemon::startup {

struct IdleExitWatcherFuncs {
  static constexpr const char* IDLE_EXIT_TIMEOUT_SECONDS_ENV = "VELMORA_DAEMON_IDLE_EXIT_TIMEOUT_SECONDS";
  // Whole seconds, read once: 300 when absent or not a signed decimal; zero and below as they are.
  static std::chrono::nanoseconds idleTimeout();

  // Starts the count-down task in `scope` and returns the plug-in. `idleAllowed` gives, as it changes,
  // whether no application process exists; each true starts a fresh count-down and each false stops
  // it. The daemon has no application process entities yet, so its stream is a single true.
  static app::daemon::endpoints::runtime::server::Plugin initIdleExitWatcher(
      const quill::runtime::Scope& scope, quill::runtime::JobPtr rootJob,
      quill::runtime::Flow<bool> idleAllowed = quill::runtime::FlowOf<bool>({true}),
      std::chrono::nanoseconds timeout = idleTimeout());

  // Returns once it has cancelled the root job; each signal restarts the full timeout.
  static quill::runtime::Task<void> runIdleExitLoop(std::chrono::nanoseconds timeout,
                                                    quill::runtime::Channel<bool> activity,
                                                    quill::runtime::JobPtr rootJob);
};

}  // namespace app::daemon::startup
