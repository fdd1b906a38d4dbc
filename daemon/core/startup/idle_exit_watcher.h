#pragma once
// Ends the daemon when nobody needs it: while no application process entity exists, a count-down of
// the idle timeout runs, restarted by every handled request; when it runs out, the root job is
// cancelled with GracefulIdleExitException. The server plug-in "RequestActivity" raises the signal.

#include "daemon/endpoints/runtime/server/http_server.h"
#include "kernel/rete/query.h"
#include "kernel/runtime/runtime.h"

#include <chrono>

namespace app::daemon::startup {

struct IdleExitWatcherFuncs {
  static constexpr const char* IDLE_EXIT_TIMEOUT_SECONDS_ENV = "VELMORA_DAEMON_IDLE_EXIT_TIMEOUT_SECONDS";
  // Whole seconds, read once: 300 when absent or not a signed decimal; zero and below as they are.
  static std::chrono::nanoseconds idleTimeout();

  // One match (true) while no application process entity exists, withdrawn as soon as one does.
  static quill::kernel::rete::Query<quill::kernel::rete::Many, bool> noApplicationProcess();

  // Starts the count-down in `scope`, which must run inside the rete, and returns the plug-in. Each
  // match of noApplicationProcess runs one count-down, cancelled when the match is withdrawn.
  static app::daemon::endpoints::runtime::server::Plugin initIdleExitWatcher(const quill::runtime::Scope& scope,
                                                                              quill::runtime::JobPtr rootJob,
                                                                              std::chrono::nanoseconds timeout = idleTimeout());

  // The plug-in alone: every call not made for an extension leaves one pending signal.
  static app::daemon::endpoints::runtime::server::Plugin requestActivityPlugin(quill::runtime::Channel<bool> activity);

  // Returns once it has cancelled the root job; each signal restarts the full timeout.
  static quill::runtime::Task<void> runIdleExitLoop(std::chrono::nanoseconds timeout,
                                                    quill::runtime::Channel<bool> activity,
                                                    quill::runtime::JobPtr rootJob);
};

}  // namespace app::daemon::startup
