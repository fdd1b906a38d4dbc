#include "daemon/core/startup/idle_exit_watcher.h"

#include "applib/logger/logger.h"
#include "applib/worker/duration_text.h"
#include "daemon/core/server/server.h"
#include "daemon/core/shared/features.h"
#include "daemon/core/startup/exceptions.h"

#include <cstdlib>

namespace app::daemon::startup {

namespace rt = quill::runtime;
using app::daemon::endpoints::runtime::server::Call;
using app::daemon::endpoints::runtime::server::Plugin;
using app::daemon::server::ExtensionCallerFuncs;
using namespace std::chrono_literals;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("IdleExitWatcher");
  return logger;
}

}  // namespace

std::chrono::nanoseconds IdleExitWatcherFuncs::idleTimeout() {
  static const std::chrono::nanoseconds timeout = [] {
    const char* value = std::getenv(IDLE_EXIT_TIMEOUT_SECONDS_ENV);
    long long seconds = 0;
    if (!value || !app::daemon::shared::FeaturesFuncs::parseSignedDecimal(value, seconds)) return std::chrono::nanoseconds(300s);
    constexpr long long kLimit = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count();
    return std::chrono::nanoseconds(std::chrono::seconds(std::clamp(seconds, -kLimit, kLimit)));
  }();
  return timeout;
}

Plugin IdleExitWatcherFuncs::initIdleExitWatcher(const rt::Scope& scope, rt::JobPtr rootJob, rt::Flow<bool> idleAllowed,
                                                 std::chrono::nanoseconds timeout) {
  rt::Channel<bool> activity(rt::kConflated);
  auto source = std::make_shared<const rt::Flow<bool>>(std::move(idleAllowed));
  auto countDown = [scope, rootJob, source, timeout, activity]() -> rt::Task<void> {
    rt::JobPtr loop;
    co_await source->Collect([&](bool idle) -> rt::Task<void> {
      if (loop) loop->Cancel();
      loop = nullptr;
      if (idle) loop = scope.Launch([=]() -> rt::Task<void> { co_await runIdleExitLoop(timeout, activity, rootJob); });
      co_return;
    });
  };
  scope.Launch(countDown, rt::LaunchOptions(rt::Context(std::make_shared<rt::TaskName>("idle-exit-watcher"))));
  return [activity](Call& call) {
    if (ExtensionCallerFuncs::getExtensionCaller(call)) return;
    activity.TrySend(true);
  };
}

rt::Task<void> IdleExitWatcherFuncs::runIdleExitLoop(std::chrono::nanoseconds timeout, rt::Channel<bool> activity,
                                                     rt::JobPtr rootJob) {
  log()->debug("No active client connections, will exit in " + app::worker::durationText(timeout) +
               " unless activity is detected");
  for (;;) {
    if (timeout <= 0ns) break;
    const bool signalled = co_await rt::WithTimeoutOrNull(timeout, [&]() -> rt::Task<void> { co_await activity.Receive(); });
    if (!signalled) break;
  }
  log()->info("Idle timeout expired, shutting down");
  rootJob->CancelWith(std::make_exception_ptr(GracefulIdleExitException()));
}

}  // namespace app::daemon::startup
