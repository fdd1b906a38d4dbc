#include "daemon/core/startup/idle_exit_watcher.h"

#include "applib/logger/logger.h"
#include "applib/worker/duration_text.h"
#include "daemon/apps/process/process_entities.h"
#include "daemon/core/server/server.h"
#include "daemon/core/shared/features.h"
#include "daemon/core/startup/exceptions.h"
#include "kernel/rete/queries.h"
#include "kernel/rete/service/rete_funcs.h"
#include "kernel/base/native_text.h"


namespace app::daemon::startup {

namespace rt = quill::runtime;
namespace rete = quill::kernel::rete;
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
    const auto value = quill::util::EnvironmentVariable(IDLE_EXIT_TIMEOUT_SECONDS_ENV);
    long long seconds = 0;
    if (!value || !app::daemon::shared::FeaturesFuncs::parseSignedDecimal(*value, seconds)) return std::chrono::nanoseconds(300s);
    constexpr long long kLimit = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count();
    return std::chrono::nanoseconds(std::chrono::seconds(std::clamp(seconds, -kLimit, kLimit)));
  }();
  return timeout;
}

rete::Query<rete::Many, bool> IdleExitWatcherFuncs::noApplicationProcess() {
  const auto none = rete::QueriesFuncs::query([] { return app::daemon::applications::ApplicationProcessEntity::all().empty(); });
  return rete::QueriesFuncs::filter(none, [](bool idle) { return idle; });
}

Plugin IdleExitWatcherFuncs::initIdleExitWatcher(const rt::Scope& scope, rt::JobPtr rootJob, std::chrono::nanoseconds timeout) {
  rt::Channel<bool> activity(rt::kConflated);
  auto countDown = [rootJob, timeout, activity]() -> rt::Task<void> {
    auto loop = [rootJob, timeout, activity](rt::Scope, bool) -> rt::Task<void> {
      co_await runIdleExitLoop(timeout, activity, rootJob);
    };
    const auto query = noApplicationProcess();
    co_await rete::ReteFuncs::launchOnEach(query, loop);
  };
  scope.Launch(countDown, rt::LaunchOptions(rt::Context(std::make_shared<rt::TaskName>("idle-exit-watcher"))));
  return requestActivityPlugin(activity);
}

Plugin IdleExitWatcherFuncs::requestActivityPlugin(rt::Channel<bool> activity) {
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
