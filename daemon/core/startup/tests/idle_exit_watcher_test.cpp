// The idle count-down in virtual time (signals restart it, a zero timeout wins at once, calls made for
// an extension do not count), and over a real rete, where application processes hold it.

#include "daemon/apps/process/process_entities.h"
#include "daemon/core/server/server.h"
#include "daemon/core/startup/exceptions.h"
#include "daemon/core/startup/idle_exit_watcher.h"
#include "daemon/entities/testsupport/kernel_test_support.h"

#include "kernel/rete/service/rete_funcs.h"
#include "kernel/transactor/change_funcs.h"
#include "kernel/transactor/transactor.h"

#include <gtest/gtest.h>

namespace app::daemon::startup {
namespace {

using namespace std::chrono_literals;
namespace rt = quill::runtime;
using rt::Task;
using app::daemon::applications::SatchelAppProcess;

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

TEST(IdleExitWatcher, RequestsRestartTheCountDownUnlessMadeForAnExtension) {
  using app::daemon::endpoints::runtime::server::Call;
  using app::daemon::endpoints::runtime::server::Request;
  const auto root = rt::Job::Create();
  rt::Channel<bool> activity(rt::kConflated);
  const auto plugin = IdleExitWatcherFuncs::requestActivityPlugin(activity);
  Call plain(Request(boost::beast::http::verb::get, "/status", 11), {});
  Call forExtension(Request(boost::beast::http::verb::get, "/status", 11), {});
  forExtension.attributes()[app::daemon::server::ExtensionCallerFuncs::kExtensionCallerKey] = "plugin";
  inVirtualTime([&]() -> Task<void> {
    const rt::Scope scope = co_await rt::CurrentScope();
    auto loop = scope.Launch([&]() -> Task<void> { co_await IdleExitWatcherFuncs::runIdleExitLoop(10s, activity, root); });
    co_await rt::Delay(9s);
    plugin(plain);
    co_await rt::Delay(9s);
    EXPECT_TRUE(root->IsActive());
    plugin(forExtension);
    co_await rt::Delay(2s);
    EXPECT_TRUE(endedByIdleExit(root));
    co_await rt::Join(loop);
  });
}

// The watcher over a real kernel and rete, with one application process type registered.
template <class F>
void inReteKernel(F body) {
  auto registerTypes = [](const tendrildb::ChangeScope& scope) { scope.register_(SatchelAppProcess::type()); };
  app::entities::testing::InReteKernelWith(registerTypes, body, {.durableMixin = false});
}

Task<tendrildb::EntityPtr> addProcess(int64_t pid) {
  auto add = [pid](const tendrildb::ChangeScope& scope) -> tendrildb::EntityPtr { return SatchelAppProcess::register_(scope, pid); };
  co_return co_await quill::kernel::ChangeFuncs::change(add);
}

Task<void> removeProcess(tendrildb::EntityPtr process) {
  auto remove = [process](const tendrildb::ChangeScope& scope) { scope.delete_(*process); };
  co_await quill::kernel::ChangeFuncs::change(remove);
}

std::string tokensText(const quill::kernel::rete::TokenSet& tokens) {
  std::string text;
  tokens.forEach([&](const quill::kernel::rete::Token& token) {
    text += (token.added ? "+" : "-") + std::string(quill::kernel::rete::ValueFromAny<bool>::get(token.match->value()) ? "idle" : "held");
  });
  return text;
}

TEST(IdleExitWatcher, TheIdleMatchIsWithdrawnWhileAnyApplicationProcessExists) {
  std::vector<std::string> seen;
  auto body = [&](rt::Scope) -> Task<void> {
    quill::kernel::rete::TokenSetBody observe = [&](rt::Channel<quill::kernel::rete::TokenSet> sets) -> Task<void> {
      seen.push_back(tokensText(co_await sets.Receive()));
      const auto first = co_await addProcess(7);
      seen.push_back(tokensText(co_await sets.Receive()));
      const auto second = co_await addProcess(8);
      co_await removeProcess(first);  // one is left: still held, no token
      co_await removeProcess(second);
      seen.push_back(tokensText(co_await sets.Receive()));
    };
    const auto query = IdleExitWatcherFuncs::noApplicationProcess();
    co_await quill::kernel::rete::ReteFuncs::observeSuspend(query.impl, observe);
  };
  inReteKernel(body);
  EXPECT_EQ(seen, (std::vector<std::string>{"+idle", "-idle", "+idle"}));
}

TEST(IdleExitWatcher, TheDaemonEndsOnceTheLastApplicationProcessIsGone) {
  bool activeWhileHeld = false;
  bool idleExit = false;
  auto body = [&](rt::Scope) -> Task<void> {
    const auto process = co_await addProcess(42);
    auto watched = [&](rt::Scope scope) -> Task<void> {
      const rt::JobPtr root = scope.Launch([]() -> Task<void> { co_await rt::AwaitCancellation(); });
      IdleExitWatcherFuncs::initIdleExitWatcher(scope, root, 0s);
      // Processes come and go while one is always there: with a zero timeout any idle match would end it.
      const auto other = co_await addProcess(43);
      const auto brief = co_await addProcess(44);
      co_await removeProcess(brief);
      co_await removeProcess(process);
      activeWhileHeld = root->IsActive();
      co_await removeProcess(other);
      co_await rt::Join(root);
      idleExit = endedByIdleExit(root);
      scope.job()->Cancel();
    };
    try {
      co_await rt::SupervisorScope(watched);
    } catch (const rt::CancellationException&) {
    }
  };
  inReteKernel(body);
  EXPECT_TRUE(activeWhileHeld);
  EXPECT_TRUE(idleExit);
}

TEST(IdleExitWatcher, TheTimeoutIsReadAsWholeSeconds) {
  // The holder reads its variable once; this process never sets it.
  EXPECT_EQ(IdleExitWatcherFuncs::idleTimeout(), 300s);
}

}  // namespace
}  // namespace app::daemon::startup
