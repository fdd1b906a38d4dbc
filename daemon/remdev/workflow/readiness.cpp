#include "daemon/remdev/workflow/readiness.h"

#include "kernel/runtime/runtime.h"

namespace app::daemon::products::larkspur::remDev::deploy {

namespace rt = quill::runtime;
namespace records = app::daemon::toolagent::records;
namespace cause_of = app::daemon::endpoints::remDev::ws::launch_error_cause;

namespace {

// One wait cycle: a decision, or none to start the next cycle.
rt::Task<std::optional<BackendReadiness>> waitCycle(const rt::Channel<records::ToolStatus>& statuses,
                                                    const BackendReadinessFuncs::LivenessCheck& isAlive) {
  auto next = co_await rt::WithTimeoutOrNull(BackendReadinessFuncs::kLivenessInterval,
                                             [&]() -> rt::Task<rt::ChannelResult<records::ToolStatus>> {
                                               co_return co_await statuses.ReceiveCatching();
                                             });
  if (next) {
    if (!next->IsSuccess()) co_return BackendReadiness::StatusStreamClosed;
    if (std::holds_alternative<records::tool_status::Running>(next->Value()))
      co_return BackendReadiness::Ready;
  }
  const bool alive = co_await isAlive();
  if (!alive) co_return BackendReadiness::ProcessExited;
  co_return std::nullopt;
}

}  // namespace

rt::Task<BackendReadiness> BackendReadinessFuncs::awaitBackendReady(rt::Channel<records::ToolStatus> statuses,
                                                                    LivenessCheck isAlive) {
  auto decided = co_await rt::WithTimeoutOrNull(kReadinessTimeout, [&]() -> rt::Task<BackendReadiness> {
    while (true) {
      const auto readiness = co_await waitCycle(statuses, isAlive);
      if (readiness) co_return *readiness;
    }
  });
  co_return decided.value_or(BackendReadiness::TimedOut);
}

std::optional<LaunchErrorCause> BackendReadinessFuncs::cause(BackendReadiness readiness) {
  switch (readiness) {
    case BackendReadiness::Ready:
      return std::nullopt;
    case BackendReadiness::TimedOut:
      return cause_of::ReadinessTimeout{kReadinessTimeout.count()};
    case BackendReadiness::ProcessExited:
      return cause_of::ProcessExited{};
    case BackendReadiness::StatusStreamClosed:
      return cause_of::StatusStreamClosed{};
  }
  return std::nullopt;
}

}  // namespace app::daemon::products::larkspur::remDev::deploy
