// The idle count-down in virtual time: signals restart it, a zero timeout wins at once, application
// processes hold it, and calls made for an extension do not count.

#include "daemon/core/server/server.h"
#include "daemon/core/startup/exceptions.h"
#include "daemon/core/startup/idle_exit_watcher.h"

#include <gtest/gtest.h>

namespace app::daemon::startup {
namespace {

using namespace std::chrono_literals;
namespace rt = quill::runtime;
using rt::Task;

bool endedByIdleExit(const rt::JobPtr& root) {
  const auto cause = root->CancellationCause();
  if (!cause) return false;
  try {
    std::rethrow_exception(cause);
  } catch (const GracefulIdleExitException&) {
    return true;
  } catch (...) {
    return false;
  }
}

template <class F>
void inVirtualTime(F body) {
  auto dispatcher = rt::TestDispatcher::Create();
  rt::RunBlocking(body, rt::Context(dispatcher));
}

// Runs body(scope) in a supervisor scope that is cancelled once body returns, taking the watcher's
// tasks with it.
template <class F>
Task<void> watching(F& body) {
  try {
    co_await rt::SupervisorScope([&](rt::Scope scope) -> Task<void> {
      co_await body(scope);
      scope.job()->Cancel();
    });
  } catch (const rt::CancellationException&) {
  }
}

TEST(IdleExitWatcher, EachSignalRestartsTheFullTimeout) {
  const auto root = rt::Job::Create();
  rt::Channel<bool> activity(rt::kConflated);
  inVirtualTime([&]() -> Task<void> {
    const rt::Scope scope = co_await rt::CurrentScope();
    auto loop = scope.Launch([&]() -> Task<void> { co_await IdleExitWatcherFuncs::runIdleExitLoop(300s, activity, root); });
    co_await rt::Delay(299s);
    activity.TrySend(true);
    co_await rt::Delay(299s);
    EXPECT_TRUE(root->IsActive());
    activity.TrySend(true);
    activity.TrySend(true);  // collapses into one pending signal
    co_await rt::Delay(299s);
    EXPECT_TRUE(root->IsActive());
    co_await rt::Delay(2s);
    EXPECT_TRUE(endedByIdleExit(root));
    co_await rt::Join(loop);
  });
}

TEST(IdleExitWatcher, AZeroTimeoutWinsOverAPendingSignal) {
  const auto root = rt::Job::Create();
  rt::Channel<bool> activity(rt::kConflated);
  activity.TrySend(true);
  inVirtualTime([&]() -> Task<void> { co_await IdleExitWatcherFuncs::runIdleExitLoop(0s, activity, root); });
  EXPECT_TRUE(endedByIdleExit(root));
}

TEST(IdleExitWatcher, ApplicationProcessesHoldTheCountDownAndItRestartsInFull) {
  const auto root = rt::Job::Create();
  rt::StateVar<bool> noApplicationProcess(false);
  auto body = [&](rt::Scope scope) -> Task<void> {
      IdleExitWatcherFuncs::initIdleExitWatcher(scope, root, noApplicationProcess.Watch(), 300s);
      co_await rt::Delay(3600s);
      EXPECT_TRUE(root->IsActive());
      noApplicationProcess.Set(true);
      co_await rt::Delay(299s);
      noApplicationProcess.Set(false);  // one second before the timeout
      co_await rt::Delay(3600s);
      EXPECT_TRUE(root->IsActive());
      noApplicationProcess.Set(true);
      co_await rt::Delay(299s);
      EXPECT_TRUE(root->IsActive());
      co_await rt::Delay(2s);
      EXPECT_TRUE(endedByIdleExit(root));
  };
  inVirtualTime([&]() -> Task<void> { co_await watching(body); });
}

TEST(IdleExitWatcher, RequestsRestartTheCountDownUnlessMadeForAnExtension) {
  using app::daemon::endpoints::runtime::server::Call;
  using app::daemon::endpoints::runtime::server::Request;
  const auto root = rt::Job::Create();
  auto body = [&](rt::Scope scope) -> Task<void> {
      const auto plugin = IdleExitWatcherFuncs::initIdleExitWatcher(scope, root, rt::FlowOf<bool>({true}), 10s);
      Call plain(Request(boost::beast::http::verb::get, "/status", 11), {});
      Call forExtension(Request(boost::beast::http::verb::get, "/status", 11), {});
      forExtension.attributes()[app::daemon::server::ExtensionCallerFuncs::kExtensionCallerKey] = "plugin";
      co_await rt::Delay(9s);
      plugin(plain);
      co_await rt::Delay(9s);
      EXPECT_TRUE(root->IsActive());
      plugin(forExtension);
      co_await rt::Delay(2s);
      EXPECT_TRUE(endedByIdleExit(root));
  };
  inVirtualTime([&]() -> Task<void> { co_await watching(body); });
}

TEST(IdleExitWatcher, TheTimeoutIsReadAsWholeSeconds) {
  // The holder reads its variable once; this process never sets it.
  EXPECT_EQ(IdleExitWatcherFuncs::idleTimeout(), 300s);
}

}  // namespace
}  // namespace app::daemon::startup
