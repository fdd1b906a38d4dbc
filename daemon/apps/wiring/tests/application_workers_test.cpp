// The process watchers on a real kernel and rete, over real waiting children: an entity lives until
// its process has ended and its link connection is gone, then goes, however it got there; a pid
// that cannot be watched is kept through 30 polls of a virtual clock; the idle signal follows.

#include "daemon/apps/larkspur/ide_process.h"
#include "daemon/apps/testsupport/apps_kernel.h"
#include "daemon/os/uri/connections.h"

#include <gtest/gtest.h>

#include <mutex>

namespace app::daemon::applications {
namespace {

using namespace testing;
using larkspur::LarkspurAppMode;
using larkspur::LarkspurIde;
using larkspur::LarkspurIdeProcess;
using larkspur::LarkspurIdeProcessFuncs;
using tendrildb::ChangeScope;
namespace uri = app::daemon::uri::handler;

// The gone-callbacks' calls, as "<pid> exited" or "<pid> unwatched".
struct GoneCalls {
  rt::Channel<std::string> calls{rt::kUnlimited};
  GoneCallback immediate() {
    return [this](int64_t pid, bool exited) -> Task<void> {
      calls.TrySend(std::to_string(pid) + (exited ? " exited" : " unwatched"));
      co_return;
    };
  }
};

// A clock for the connection wait whose seconds pass when the test says so, or at once.
struct VirtualClock {
  bool automatic = true;
  int slept = 0;
  rt::Channel<int> asleep{rt::kUnlimited};
  rt::Channel<int> ticks{rt::kUnlimited};
  uri::AwaitUriHandlerConnectionGoneFuncs::Sleep sleep() {
    return [this](std::chrono::seconds) -> Task<void> {
      asleep.TrySend(++slept);
      if (automatic) co_return;
      co_await ticks.Receive();
      // A real sleep always suspends, and the watcher's next read is then of the newest database. A
      // tick already waiting is received without suspending, on the view of the last resume.
      co_await rt::Yield();
    };
  }
  // The daemon's connection wait, over this clock.
  GoneCallback connectionWait(GoneCalls& calls) {
    return [this, &calls](int64_t pid, bool exited) -> Task<void> {
      calls.calls.TrySend(std::to_string(pid) + (exited ? " exited" : " unwatched"));
      std::function<bool()> connected = [pid] { return uri::UriHandlerConnection::getOrNull(pid) != nullptr; };
      co_await uri::AwaitUriHandlerConnectionGoneFuncs::awaitUriHandlerConnectionGone(pid, exited, sleep(), connected);
    };
  }
};

void StartWatchers(const rt::Scope& scope, GoneCallback gone, std::vector<rt::JobPtr>& jobs) {
  jobs.push_back(LarkspurIdeProcessFuncs::larkspurProcessWatcherWorker(scope, gone));
  jobs.push_back(SatchelAppProcessFuncs::launchSatchelAppProcessWorker(scope, gone));
}

Task<void> Stop(std::vector<rt::JobPtr> jobs) {
  for (const auto& job : jobs) co_await rt::CancelAndJoin(job);
}

Task<std::shared_ptr<const LarkspurIde>> RegisterIde(const fs::path& dir) { co_return co_await LarkspurIde::createOrUpdate(dir.string()); }

TEST(ApplicationWorkersTest, ProcessesOfBothKindsAreRemovedOnceTheirProcessExits) {
  TempDir temp;
  FakeInstallations installs(temp);
  const auto dir = installs.install("ide", "241.1");
  CapturedLog log;
  LoggedMessages messages;
  GoneCalls gone;
  const auto child = Sleeper();
  const int64_t pid = child->pid();
  InAppsKernel([&](rt::Scope scope) -> Task<void> {
    std::vector<rt::JobPtr> jobs;
    StartWatchers(scope, gone.immediate(), jobs);
    const auto ide = co_await RegisterIde(dir);
    // The same pid in both kinds, the IDE one twice: two entities, one watcher each.
    auto registerAll = [&](const ChangeScope& s) {
      LarkspurIdeProcess::createOrUpdate(s, pid, ide, LarkspurAppMode::Monolith);
      SatchelAppProcess::register_(s, pid);
    };
    co_await ChangeFuncs::change(registerAll);
    auto again = [&](const ChangeScope& s) { LarkspurIdeProcess::createOrUpdate(s, pid, ide, LarkspurAppMode::Headless); };
    co_await ChangeFuncs::change(again);
    EXPECT_EQ(ApplicationProcessEntity::all().size(), 2u);

    co_await AwaitWatched(messages, pid, 2);
    child->terminate(true);
    std::vector<std::string> calls;
    for (int i = 0; i < 2; ++i) calls.push_back(co_await gone.calls.Receive());
    EXPECT_EQ(calls, (std::vector<std::string>{std::to_string(pid) + " exited", std::to_string(pid) + " exited"}));
    co_await AwaitNoApplicationProcess();
    EXPECT_TRUE(ApplicationProcessEntity::all().empty());
    EXPECT_EQ(LarkspurIde::all().size(), 1u);  // the installation stays
    co_await child->awaitExit();
    co_await Stop(jobs);
  });
  const std::string watching = "Watching process " + std::to_string(pid);
  int ideLines = 0, managerLines = 0;
  for (const auto& line : log.messages(app::logger::Level::INFO)) {
    ideLines += line.rfind(watching + " (mode ", 0) == 0;
    managerLines += line == watching;
  }
  EXPECT_EQ(ideLines, 1);
  EXPECT_EQ(managerLines, 1);
  const bool eitherMode = log.find(watching + " (mode Monolith, at '" + dir.string() + "')") ||
                          log.find(watching + " (mode Headless, at '" + dir.string() + "')");
  EXPECT_TRUE(eitherMode);
  EXPECT_NE(log.find("Removing process " + std::to_string(pid) + " because it exited"), nullptr);
}

TEST(ApplicationWorkersTest, AnUnwatchablePidIsKeptThroughThirtyPollsWithoutAConnection) {
  CapturedLog log;
  GoneCalls gone;
  VirtualClock clock;
  const int64_t unwatchable = 4294967297;  // narrowed it would be pid 1, which never exits
  InAppsKernel([&](rt::Scope scope) -> Task<void> {
    std::vector<rt::JobPtr> jobs;
    StartWatchers(scope, clock.connectionWait(gone), jobs);
    auto registerIt = [&](const ChangeScope& s) { SatchelAppProcess::register_(s, unwatchable); };
    co_await ChangeFuncs::change(registerIt);
    EXPECT_EQ(co_await gone.calls.Receive(), std::to_string(unwatchable) + " unwatched");
    co_await AwaitNoApplicationProcess();
    co_await Stop(jobs);
  });
  EXPECT_EQ(clock.slept, 30);
  EXPECT_NE(log.find("Cannot get a handle for process 4294967297; its connection to the daemon decides when it is gone"), nullptr);
  EXPECT_NE(log.find("Removing process 4294967297 because it exited"), nullptr);
}

TEST(ApplicationWorkersTest, AnExitedProcessStaysUntilTheFirstPollAfterItsConnectionClosed) {
  CapturedLog log;
  LoggedMessages messages;
  GoneCalls gone;
  VirtualClock clock;
  clock.automatic = false;
  const auto child = Sleeper();
  const int64_t pid = child->pid();
  InAppsKernel([&](rt::Scope scope) -> Task<void> {
    std::vector<rt::JobPtr> jobs;
    StartWatchers(scope, clock.connectionWait(gone), jobs);
    auto connectAndRegister = [&](const ChangeScope& s) {
      uri::UriHandlerConnection::register_(s, pid, [](app::uri::Uri) -> Task<void> { co_return; });
      SatchelAppProcess::register_(s, pid);
    };
    co_await ChangeFuncs::change(connectAndRegister);
    co_await AwaitWatched(messages, pid);
    child->terminate(true);
    EXPECT_EQ(co_await gone.calls.Receive(), std::to_string(pid) + " exited");
    // Three seconds with the connection open: the entity stays.
    for (int second = 1; second <= 3; ++second) {
      EXPECT_EQ(co_await clock.asleep.Receive(), second);
      EXPECT_NE(SatchelAppProcess::getAny(), nullptr);
      clock.ticks.TrySend(second);
    }
    EXPECT_EQ(co_await clock.asleep.Receive(), 4);
    auto disconnect = [&](const ChangeScope& s) { s.delete_(*uri::UriHandlerConnection::getOrNull(pid)); };
    co_await ChangeFuncs::change(disconnect);
    // The watcher reads through the rete, which follows landed changes a little later.
    auto caughtUp = [](rt::Scope) -> Task<void> { co_return; };
    co_await quill::kernel::rete::ReteFuncs::withReteDbSource(caughtUp);
    clock.ticks.TrySend(4);
    co_await AwaitNoApplicationProcess();
    co_await child->awaitExit();
    co_await Stop(jobs);
  });
  EXPECT_EQ(clock.slept, 4);
  EXPECT_NE(log.find("Process " + std::to_string(pid) + " still holds a URI handler connection, keeping it while that connection is open"),
            nullptr);
}

TEST(ApplicationWorkersTest, RemovingTheInstallationRemovesItsProcessesAndCancelsTheirWatchers) {
  TempDir temp;
  FakeInstallations installs(temp);
  const auto dir = installs.install("ide", "241.1");
  CapturedLog log;
  GoneCalls gone;
  const auto child = Sleeper();
  InAppsKernel([&](rt::Scope scope) -> Task<void> {
    std::vector<rt::JobPtr> jobs;
    StartWatchers(scope, gone.immediate(), jobs);
    const auto ide = co_await RegisterIde(dir);
    auto registerIt = [&](const ChangeScope& s) { LarkspurIdeProcess::createOrUpdate(s, child->pid(), ide, LarkspurAppMode::Frontend); };
    co_await ChangeFuncs::change(registerIt);
    auto removeIde = [&](const ChangeScope& s) { s.delete_(*ide); };
    co_await ChangeFuncs::change(removeIde);
    co_await AwaitNoApplicationProcess();
    co_await Stop(jobs);
    EXPECT_TRUE(gone.calls.IsEmpty());  // the watcher was cancelled, not run to its end
  });
  EXPECT_TRUE(child->isAlive());
  EXPECT_EQ(log.find("Removing process " + std::to_string(child->pid()) + " because it exited"), nullptr);
  child->terminate(true);
}

TEST(ApplicationWorkersTest, AfterARestartOnlyTheInstallationsComeBack) {
  TempDir temp;
  FakeInstallations installs(temp);
  const auto dir = installs.install("ide", "241.1");
  const auto snapshot = temp.path() / "tendril" / "db.json";
  const auto child = Sleeper();
  InAppsKernel(
      [&](rt::Scope) -> Task<void> {
        const auto ide = co_await RegisterIde(dir);
        auto registerIt = [&](const ChangeScope& s) {
          LarkspurIdeProcess::createOrUpdate(s, child->pid(), ide, LarkspurAppMode::Monolith);
          SatchelAppProcess::register_(s, child->pid());
        };
        co_await ChangeFuncs::change(registerIt);
      },
      snapshot);
  InAppsKernel(
      [&](rt::Scope) -> Task<void> {
        const auto ides = LarkspurIde::all();
        EXPECT_EQ(ides.size(), 1u);
        if (!ides.empty()) {
          EXPECT_EQ(ides.front()->installDirectory(), dir.string());
        }
        EXPECT_TRUE(ApplicationProcessEntity::all().empty());
        co_return;
      },
      snapshot);
  child->terminate(true);
}

}  // namespace
}  // namespace app::daemon::applications
