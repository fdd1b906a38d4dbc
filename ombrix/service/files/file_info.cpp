#include "ombrix/service/files/file_info.h"

#include "ombrix/entry/lifecycle/agent_runtime.h"

namespace ombrix::service::files {

SymlinkPolicy SymlinkPolicyOf(std::int32_t number) {
  if (number == 1) return SymlinkPolicy::kJustResolve;
  if (number == 2) return SymlinkPolicy::kResolveAndFollow;
  return SymlinkPolicy::kDoNotResolve;
}

const char* NameOf(SymlinkPolicy policy) {
  switch (policy) {
    case SymlinkPolicy::kJustResolve: return "JustResolve";
    case SymlinkPolicy::kResolveAndFollow: return "ResolveAndFollow";
    default: return "DoNotResolve";
  }
}

TimeLogThrottles::TimeLogThrottles() : base_(std::chrono::steady_clock::now()) {}

bool TimeLogThrottles::Allow(Label label) {
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - base_).count();
  auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed));
  auto& last = last_logged_[label];
  auto seen = last.load();
  while (now >= seen + 10) {
    if (last.compare_exchange_weak(seen, now)) return true;
  }
  return false;
}

boost::asio::awaitable<StatOutcome> StatPath(std::string path, SymlinkPolicy policy, std::shared_ptr<TimeLogThrottles> throttles) {
  // Named: g++ 12 may destroy a lambda temporary inside a co_await expression twice.
  auto inspect = [path = std::move(path), policy, throttles] { return StatPathNow(path, policy, *throttles); };
  co_return co_await lifecycle::RunBlocking(inspect);
}

}  // namespace ombrix::service::files
