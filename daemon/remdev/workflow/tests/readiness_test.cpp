// The readiness wait in virtual time: what each status message and each silent second decide, and the
// 120-second bound with its cause.

#include "daemon/remdev/workflow/readiness.h"

#include "kernel/runtime/runtime.h"

#include <gtest/gtest.h>

namespace app::daemon::products::larkspur::remDev::deploy {
namespace {

namespace rt = quill::runtime;
namespace records = app::daemon::toolagent::records;
namespace cause_of = app::daemon::endpoints::remDev::ws::launch_error_cause;
using namespace std::chrono_literals;
using rt::Task;

struct Run {
  BackendReadiness readiness;
  std::vector<std::chrono::milliseconds> checks;  // virtual time of each liveness check
  std::chrono::milliseconds end;
};

// Feeds `script` into the status stream (a message, or a pause of virtual time as a duration), then
// closes it unless `keepOpen`; the liveness check answers from `answers`, then true.
using Step = std::variant<records::ToolStatus, std::chrono::milliseconds>;
Run wait(std::vector<Step> script, std::vector<bool> answers, bool keepOpen = false) {
  auto dispatcher = rt::TestDispatcher::Create();
  const auto now = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(dispatcher->Now()); };
  Run run{};
  rt::RunBlocking(
      [&]() -> Task<void> {
        rt::Channel<records::ToolStatus> statuses(rt::kUnlimited);
        co_await rt::CoroutineScope([&](rt::Scope scope) -> Task<void> {
          auto feeder = scope.Launch([&]() -> Task<void> {
            for (const auto& step : script) {
              if (const auto* pause = std::get_if<std::chrono::milliseconds>(&step)) {
                co_await rt::Delay(*pause);
              } else {
                statuses.TrySend(std::get<records::ToolStatus>(step));
              }
            }
            if (!keepOpen) statuses.Close();
          });
          BackendReadinessFuncs::LivenessCheck check = [&]() -> Task<bool> {
            run.checks.push_back(now());
            const size_t index = run.checks.size() - 1;
            co_return index < answers.size() ? answers[index] : true;
          };
          run.readiness = co_await BackendReadinessFuncs::awaitBackendReady(statuses, check);
          run.end = now();
          feeder->Cancel();
        });
      },
      rt::Context(dispatcher));
  return run;
}

const records::ToolStatus kRunning = records::tool_status::Running{"link", {}};
const records::ToolStatus kNotRunning = records::tool_status::NotRunning{};
using Times = std::vector<std::chrono::milliseconds>;

TEST(BackendReadinessTest, RunningIsReadyWithoutAskingTheProcess) {
  const auto run = wait({kRunning}, {});
  EXPECT_EQ(run.readiness, BackendReadiness::Ready);
  EXPECT_TRUE(run.checks.empty());
  EXPECT_EQ(BackendReadinessFuncs::cause(run.readiness), std::nullopt);
}

TEST(BackendReadinessTest, NotRunningAsksTheProcessAndKeepsWaitingWhileItLives) {
  auto run = wait({kNotRunning, 500ms, kNotRunning, 200ms, kRunning}, {true, true});
  EXPECT_EQ(run.readiness, BackendReadiness::Ready);
  EXPECT_EQ(run.checks, (Times{0ms, 500ms}));
  EXPECT_EQ(run.end, 700ms);

  run = wait({kNotRunning}, {false}, true);
  EXPECT_EQ(run.readiness, BackendReadiness::ProcessExited);
  EXPECT_EQ(run.checks, (Times{0ms}));
  EXPECT_EQ(BackendReadinessFuncs::cause(run.readiness), LaunchErrorCause(cause_of::ProcessExited{}));
}

TEST(BackendReadinessTest, EverySilentSecondAsksTheProcess) {
  auto run = wait({}, {true, true, false}, true);
  EXPECT_EQ(run.readiness, BackendReadiness::ProcessExited);
  EXPECT_EQ(run.checks, (Times{1000ms, 2000ms, 3000ms}));

  // A message restarts the one-second window.
  run = wait({1500ms, kNotRunning, 1800ms, kRunning}, {true, true, true}, true);
  EXPECT_EQ(run.readiness, BackendReadiness::Ready);
  EXPECT_EQ(run.checks, (Times{1000ms, 1500ms, 2500ms}));
  EXPECT_EQ(run.end, 3300ms);
}

TEST(BackendReadinessTest, AnEndedStreamIsStatusStreamClosed) {
  const auto run = wait({kNotRunning}, {true});
  EXPECT_EQ(run.readiness, BackendReadiness::StatusStreamClosed);
  EXPECT_EQ(BackendReadinessFuncs::cause(run.readiness), LaunchErrorCause(cause_of::StatusStreamClosed{}));
}

TEST(BackendReadinessTest, NothingDecisiveFor120SecondsTimesOut) {
  const auto run = wait({}, {}, true);
  EXPECT_EQ(run.readiness, BackendReadiness::TimedOut);
  EXPECT_EQ(run.end, 120000ms);
  EXPECT_EQ(run.checks.size(), 119u);
  EXPECT_EQ(BackendReadinessFuncs::cause(run.readiness), LaunchErrorCause(cause_of::ReadinessTimeout{120}));
}

TEST(BackendReadinessTest, TheTimeOutCancelsALivenessCheckInFlight) {
  auto dispatcher = rt::TestDispatcher::Create();
  bool checkEnded = false;
  const auto readiness = rt::RunBlocking(
      [&]() -> Task<BackendReadiness> {
        rt::Channel<records::ToolStatus> statuses(rt::kUnlimited);
        statuses.TrySend(kNotRunning);
        BackendReadinessFuncs::LivenessCheck hanging = [&]() -> Task<bool> {
          co_await rt::Delay(1h);
          checkEnded = true;
          co_return true;
        };
        co_return co_await BackendReadinessFuncs::awaitBackendReady(statuses, hanging);
      },
      rt::Context(dispatcher));
  EXPECT_EQ(readiness, BackendReadiness::TimedOut);
  EXPECT_FALSE(checkEnded);
  EXPECT_EQ(dispatcher->Now(), std::chrono::duration_cast<rt::Duration>(120s));
}

TEST(BackendReadinessTest, AFailingLivenessCheckEndsTheWait) {
  auto dispatcher = rt::TestDispatcher::Create();
  EXPECT_THROW(rt::RunBlocking(
                   [&]() -> Task<BackendReadiness> {
                     rt::Channel<records::ToolStatus> statuses(rt::kUnlimited);
                     statuses.TrySend(kNotRunning);
                     BackendReadinessFuncs::LivenessCheck failing = []() -> Task<bool> {
                       throw std::runtime_error("tools unreadable");
                       co_return true;
                     };
                     co_return co_await BackendReadinessFuncs::awaitBackendReady(statuses, failing);
                   },
                   rt::Context(dispatcher)),
               std::runtime_error);
}

}  // namespace
}  // namespace app::daemon::products::larkspur::remDev::deploy
