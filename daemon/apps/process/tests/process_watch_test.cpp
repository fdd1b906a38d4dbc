// Exit waits of real processes: a running child observed when it is killed, ids that name no process
// (or would be narrowed into another one) answered at once, and the watcher body's order of events.
// A child is ended only once its watch holds a handle of it: the watch starts undispatched and so has
// opened the handle when its first suspension hands control back. Ended earlier, a Windows process
// counts as already gone (its exit code no longer reads as still active), where Linux would still
// find the zombie.

#include "daemon/apps/process/process_watch.h"

#include "daemon/entities/testsupport/entities_test_support.h"
#include "daemon/os/process/child_process.h"
#include "kernel/runtime/runtime.h"
#ifdef _WIN32
#include "daemon/os/process/tests/windows/child_roles.h"
#endif

#include <gtest/gtest.h>

#include <climits>

namespace app::daemon::applications {
namespace {

namespace rt = quill::runtime;
using app::daemon::os::process::ChildProcess;
using app::daemon::os::process::ProcessStart;
using app::daemon::os::process::Redirect;
using app::entities::testing::CapturedLog;

// A child that runs until it is ended: on Windows this program itself, in the part that waits.
std::shared_ptr<ChildProcess> Sleeper() {
  ProcessStart start;
  start.input = Redirect::discard();
  start.output = Redirect::discard();
#ifdef _WIN32
  return app::daemon::testing::startRole("wait", start);
#else
  start.command = {"sleep", "600"};
  return ChildProcess::start(start);
#endif
}

template <class F>
auto RunTask(F body) {
  return rt::RunBlocking(body, rt::Context(rt::dispatchers::Default()));
}

TEST(ProcessWatch, ObservesTheExitOfARunningProcess) {
  const auto child = Sleeper();
  const bool exited = RunTask([&]() -> rt::Task<bool> {
    auto wait = [&]() -> rt::Task<bool> { co_return co_await ProcessWatcherUtilFuncs::awaitOsProcessGone(child->pid()); };
    auto scope = co_await rt::CurrentScope();
    auto waiting = scope.Async(wait, rt::Start::kUndispatched);
    child->terminate(true);
    co_return co_await waiting.Await();
  });
  EXPECT_TRUE(exited);
  RunTask([&]() -> rt::Task<void> { co_await child->awaitExit(); });
}

TEST(ProcessWatch, IdsWithoutAProcessHaveNoHandle) {
  const auto reaped = Sleeper();
  reaped->terminate(true);
  const int64_t gonePid = reaped->pid();
  RunTask([&]() -> rt::Task<void> { co_await reaped->awaitExit(); });
  // 4294967297 narrowed to 32 bits is pid 1, which would never exit.
  for (const int64_t pid : {int64_t{0}, int64_t{-1}, int64_t{4294967297}, int64_t{INT32_MAX} + 1, gonePid}) {
    CapturedLog log;
    const bool exited = RunTask([pid]() -> rt::Task<bool> { co_return co_await ProcessWatcherUtilFuncs::awaitOsProcessGone(pid); });
    EXPECT_FALSE(exited) << pid;
    EXPECT_NE(log.find("Cannot get a handle for process " + std::to_string(pid) +
                       "; its connection to the daemon decides when it is gone"),
              nullptr)
        << pid;
  }
}

TEST(ProcessWatch, BodyCallsTheGoneCallbackBeforeTheRemovalLine) {
  CapturedLog log;
  const auto child = Sleeper();
  std::vector<std::string> events;
  RunTask([&]() -> rt::Task<void> {
    GoneCallback gone = [&](int64_t pid, bool exitObserved) -> rt::Task<void> {
      events.push_back(std::to_string(pid) + (exitObserved ? " exited" : " unwatched"));
      events.push_back(log.find("Removing process " + std::to_string(pid) + " because it exited") ? "logged early" : "not yet");
      co_return;
    };
    auto watch = [&]() -> rt::Task<void> { co_await ProcessWatcherUtilFuncs::processWatcherBody(child->pid(), gone); };
    auto scope = co_await rt::CurrentScope();
    auto watching = scope.Async(watch, rt::Start::kUndispatched);
    child->terminate(true);
    co_await watching.Await();
    const int64_t noPid = -5;
    co_await ProcessWatcherUtilFuncs::processWatcherBody(noPid, gone);
  });
  EXPECT_EQ(events, (std::vector<std::string>{std::to_string(child->pid()) + " exited", "not yet", "-5 unwatched", "not yet"}));
  EXPECT_NE(log.find("Removing process " + std::to_string(child->pid()) + " because it exited"), nullptr);
  EXPECT_NE(log.find("Removing process -5 because it exited"), nullptr);
  RunTask([&]() -> rt::Task<void> { co_await child->awaitExit(); });
}

}  // namespace
}  // namespace app::daemon::applications
