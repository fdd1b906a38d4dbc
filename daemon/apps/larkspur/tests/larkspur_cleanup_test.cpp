// The clean-up of installations on a real kernel over fake trees: which ones a pass removes, with
// which lines, what goes with them, the worker's first pass at once, and a failed removal that stops
// a pass until the next one ten minutes later (virtual time).

#include "daemon/apps/larkspur/cleanup.h"
#include "daemon/apps/larkspur/ide_process.h"

#include "daemon/apps/testsupport/apps_kernel.h"
#include "daemon/apps/testsupport/symlinks.h"
#include "daemon/entities/domain/environments.h"
#include "kernel/base/errors.h"
#include "kernel/rete/queries.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace app::daemon::applications::larkspur {
namespace {

using namespace app::daemon::applications::testing;
using app::logger::Level;

// An installation entity whose directory text is `directory` as given (createOrUpdate would resolve it).
Task<LarkspurIdePtr> RegisterAsGiven(const std::string& directory, Instant reportedAt) {
  auto create = [&](const tendrildb::ChangeScope& scope) {
    const auto& t = LarkspurIde::type();
    return std::static_pointer_cast<const LarkspurIde>(t.new_(scope, [&](tendrildb::EntityBuilder::Target& b) {
      b.set(t.installDirectory, directory);
      b.set(t.lastReportedAt, app::ids::InstantValue::of(reportedAt));
    }));
  };
  co_return co_await ChangeFuncs::change(create);
}

std::vector<std::string> Directories() {
  std::vector<std::string> out;
  for (const auto& ide : LarkspurIde::all()) out.push_back(ide->installDirectory());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LarkspurCleanupTest, APassRemovesMissingAndUnreadableInstallationsOnly) {
  TempDir temp;
  FakeInstallations installs(temp);
  const auto gone = installs.install("gone", "241.1");
  const auto noInfo = installs.install("no-info", "241.1");
  const auto broken = installs.install("broken", "241.1");
  const auto old = installs.install("old", "241.1");
  const auto target = installs.install("target", "241.1");
  // A link to a sound installation is kept as that installation, where a link can be made.
  const auto link = temp.path() / "link";
  const bool linked = !NoSymlinks(temp.path());
  if (linked) fs::create_directory_symlink(target, link);
  CapturedLog log;
  InAppsKernel([&](rt::Scope) -> Task<void> {
    const Instant weeksAgo{Instant::now().epochSecond - 60 * 24 * 3600, 0};
    const auto goneIde = co_await RegisterAsGiven(gone.string(), weeksAgo);
    for (const auto& dir : {noInfo, broken, old}) co_await RegisterAsGiven(dir.string(), weeksAgo);
    if (linked) co_await RegisterAsGiven(link.string(), weeksAgo);
    auto running = [&](const tendrildb::ChangeScope& s) { LarkspurIdeProcess::createOrUpdate(s, 4242, goneIde, LarkspurAppMode::Monolith); };
    co_await ChangeFuncs::change(running);
    fs::remove_all(gone);
    fs::remove(noInfo / "product-info.json");
    std::ofstream(broken / "product-info.json") << "{\"name\": ";

    co_await LarkspurIdeCleanupFuncs::larkspurIdeCleanupTick();
    std::vector<std::string> kept{old.string()};
    if (linked) kept.insert(kept.begin(), link.string());
    EXPECT_EQ(Directories(), kept);
    EXPECT_TRUE(ApplicationProcessEntity::all().empty());
  });
  EXPECT_NE(log.find("The IDE at '" + gone.string() + "' does not exist, removing it from the database"), nullptr);
  for (const auto& dir : {noInfo, broken}) {
    const auto* warning = log.find("Failed to read product info from '" + dir.string() + "'");
    ASSERT_NE(warning, nullptr) << dir;
    EXPECT_EQ(warning->level, Level::WARN);
    EXPECT_NE(log.find("The IDE at '" + dir.string() + "' has non-readable product info, removing it from the database"), nullptr);
  }
  EXPECT_EQ(log.messages(Level::WARN).size(), 2u);
}

TEST(LarkspurCleanupTest, TheWorkersFirstPassRunsAtOnce) {
  TempDir temp;
  FakeInstallations installs(temp);
  const auto gone = installs.install("gone", "241.1");
  const auto kept = installs.install("kept", "241.1");
  InAppsKernel([&](rt::Scope scope) -> Task<void> {
    co_await LarkspurIde::createOrUpdate(gone.string());
    co_await LarkspurIde::createOrUpdate(kept.string());
    fs::remove_all(gone);
    const auto worker = LarkspurIdeCleanupFuncs::larkspurIdeCleanupWorker(scope);
    auto oneLeft = quill::kernel::rete::QueriesFuncs::query([] { return LarkspurIde::all().size() == 1; });
    auto done = [](bool one) { return one; };
    co_await quill::kernel::rete::ReteFuncs::asValuesFlow(oneLeft).Filter(done).First();
    EXPECT_EQ(Directories(), (std::vector<std::string>{kept.string()}));
    co_await rt::CancelAndJoin(worker);
  });
}

// Runs work on the default pool but keeps its timers until the test moves the clock; reports every
// timer started, with its delay.
class VirtualTimers final : public rt::Dispatcher {
 public:
  rt::Channel<rt::Duration> started{rt::kUnlimited};

  void Dispatch(std::function<void()> work) override { rt::dispatchers::Default()->Dispatch(std::move(work)); }
  void StartTimer(rt::Duration delay, const rt::TimerNodePtr& timer) override {
    {
      std::lock_guard lock(mutex_);
      timers_.emplace(now_ + std::max(delay, rt::Duration::zero()), timer);
    }
    started.TrySend(delay);
    if (delay <= rt::Duration::zero()) advance(rt::Duration::zero());
  }
  void StopTimer(const rt::TimerNodePtr& timer) override {
    std::lock_guard lock(mutex_);
    std::erase_if(timers_, [&](const auto& entry) { return entry.second == timer; });
  }
  std::string Name() const override { return "VirtualTimers"; }
  size_t pending() {
    std::lock_guard lock(mutex_);
    return timers_.size();
  }

  void advance(rt::Duration by) {
    std::vector<rt::TimerNodePtr> due;
    {
      std::lock_guard lock(mutex_);
      now_ += by;
      while (!timers_.empty() && timers_.begin()->first <= now_) {
        due.push_back(timers_.begin()->second);
        timers_.erase(timers_.begin());
      }
    }
    for (const auto& timer : due) timer->OnTimer();
  }

 private:
  std::mutex mutex_;
  std::multimap<rt::Duration, rt::TimerNodePtr> timers_;
  rt::Duration now_{0};
};

// Fails the first change submitted through it, passes the others on.
std::shared_ptr<quill::kernel::ChangeInterceptor> FailingFirstChange() {
  auto failed = std::make_shared<std::atomic<bool>>(false);
  return std::make_shared<quill::kernel::ChangeInterceptor>(
      "failing first change", [failed](tendrildb::ChangeBody body, quill::kernel::ChangeNext next) -> Task<tendrildb::Change> {
        if (!failed->exchange(true)) throw quill::util::IllegalStateException("the store refused the change");
        co_return co_await next(std::move(body));
      });
}

// Returns once the worker waits its ten minutes, with the caller's database past every change the
// pass made (an empty change of its own lands after them).
Task<void> AwaitPeriodWait(VirtualTimers& timers) {
  while (true) {
    const rt::Duration delay = co_await timers.started.Receive();
    if (delay == std::chrono::minutes(10)) break;
  }
  auto nothing = [](const tendrildb::ChangeScope&) {};
  co_await ChangeFuncs::change(nothing);
}

TEST(LarkspurCleanupTest, AFailedRemovalStopsThePassAndTheNextPassComesTenMinutesLater) {
  TempDir temp;
  FakeInstallations installs(temp);
  const auto first = installs.install("first", "241.1");
  const auto second = installs.install("second", "241.1");
  CapturedLog log;
  InAppsKernel([&](rt::Scope scope) -> Task<void> {
    co_await LarkspurIde::createOrUpdate(first.string());
    co_await LarkspurIde::createOrUpdate(second.string());
    fs::remove_all(first);
    fs::remove_all(second);
    auto timers = std::make_shared<VirtualTimers>();
    const rt::Scope inVirtualTime(scope.context() + rt::Context(timers).With(FailingFirstChange()));
    const auto worker = LarkspurIdeCleanupFuncs::larkspurIdeCleanupWorker(inVirtualTime);

    // Whichever installation came first failed to go, and the pass did not reach the other.
    co_await AwaitPeriodWait(*timers);
    EXPECT_EQ(LarkspurIde::all().size(), 2u);
    const auto* failure = log.find("'Lark IDE cleanup' iteration failed");
    EXPECT_TRUE(failure && failure->level == Level::ERROR);

    timers->advance(std::chrono::minutes(10) - std::chrono::seconds(1));
    EXPECT_EQ(timers->pending(), 1u);  // still waiting
    timers->advance(std::chrono::seconds(1));
    co_await AwaitPeriodWait(*timers);
    EXPECT_TRUE(LarkspurIde::all().empty());
    co_await rt::CancelAndJoin(worker);
  });
}

}  // namespace
}  // namespace app::daemon::applications::larkspur
