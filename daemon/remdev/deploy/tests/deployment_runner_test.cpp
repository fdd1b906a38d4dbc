// The attempt runner with stand-in workflows: what each workflow is made from, a normal end, failures
// as launch errors on the attempt (agent failures as warnings, others as errors with their message or
// type name), cancellation passed on with no Failed state, and failures after the attempt has ended.

#include "daemon/remdev/control/control_channel.h"
#include "daemon/remdev/deploy/attempt_runner_impl.h"
#include "daemon/remdev/deploy/connection_counter.h"

#include "applib/logger/recording_logger.h"
#include "daemon/toolagent/client/agent_model.h"

#include <gtest/gtest.h>

namespace app::daemon::endpoints::remDev::server::deploy {
namespace {

namespace rt = quill::runtime;
namespace launch_error = ws::launch_error;
namespace problem = app::daemon::openssh::executable_problem;
using app::logger::Level;
using quill::runtime::Task;
using namespace status::deployment_state;

// The tests build this error with no message at all, which drives the runner to its fallback of
// naming the type: the launch error reads "Failed: SilentFailure".
QUILL_DECLARE_ERROR(SilentFailure, quill::util::Error);

// A session with a fixed id and handle and no environment. The id matters to the tests because it
// appears in brackets at the start of the runner's log lines, which prefix() rebuilds from the
// same value.
class StandInSession final : public AttemptSession {
 public:
  const std::string& id() const override { return id_; }
  app::environments::EnvironmentPtr environment() const override { return nullptr; }
  const std::string& connectionHandle() const override { return handle_; }
  control::ControlConnectionManager& controlChannel() const override { return control_; }
  ConnectionCounter& connectionCounter() const override { return counter_; }
  std::optional<BackendArchiveUploadState> archiveUploadState() const override { return std::nullopt; }
  Task<void> storeArchiveUploadState(BackendArchiveUploadState) override { co_return; }
  void requestClientFocus() override {}

 private:
  std::string id_ = "0123456789abcdef0123456789abcdef";
  std::string handle_ = "handle-1";
  // Mutable because the interface's const accessors hand out non-const references; the same holds
  // for the counter below.
  mutable control::ControlConnectionManager control_{nullptr};
  mutable ConnectionCounter counter_{rt::Scope(), std::chrono::seconds(60), []() -> Task<void> { co_return; }};
};

// Ignores the deployment it is given and awaits the supplied body instead, so each test decides
// how the attempt ends: by returning, throwing or waiting for cancellation.
class StandInWorkflow final : public DeploymentWorkflow {
 public:
  explicit StandInWorkflow(std::function<Task<void>()> body) : body_(std::move(body)) {}
  Task<void> run(ResolvedDeployment) override { co_await body_(); }

 private:
  // Held as a member because a coroutine lambda reads its captures from the closure object, not
  // from its own frame. The workflow must therefore outlive the task that run() returns.
  std::function<Task<void>()> body_;
};

// The recording logger becomes the global delegate while the fixture is constructed, so lines are
// captured from before the first attempt starts. The logger is declared first because the handle's
// initialiser uses it.
struct RunnerFixture : ::testing::Test {
  std::shared_ptr<app::logger::RecordingLogger> logs = std::make_shared<app::logger::RecordingLogger>();
  app::logger::DelegateHandle handle = app::logger::Companion::instance()->setGlobalDelegate(logs);
  std::shared_ptr<StandInSession> session = std::make_shared<StandInSession>();
  // What the factory received on the latest run; empty until a workflow has been requested. A body
  // may read it, since the factory fills it before the workflow exists.
  std::optional<WorkflowInputs> given;

  // Runs one attempt whose workflow runs `body`; the attempt afterwards.
  DeploymentAttemptPtr runWith(std::function<Task<void>()> body, std::optional<std::string> build = "243.1", bool resumed = false) {
    RemDevDeploymentRequest request{"IU"};
    request.buildNumber = build;
    // Exactly one of the build number and the archive path is set: passing std::nullopt as the
    // build turns the request into an archive deployment.
    request.backendArchivePath = build ? std::nullopt : std::optional<std::string>("/tmp/b.tar.gz");
    auto attempt = std::make_shared<DeploymentAttempt>(ResolvedDeployment{request}, resumed, std::nullopt);
    WorkflowDeploymentAttemptRunner runner(nullptr, nullptr, nullptr, nullptr, [this, body](WorkflowInputs inputs) {
      given = inputs;
      return std::make_unique<StandInWorkflow>(body);
    });
    // Blocks until the run is over, so callers can check the returned attempt at once. An
    // exception leaving run() would also leave this helper, so the failure tests show as well that
    // the runner absorbs ordinary failures.
    rt::RunBlocking([&]() -> Task<void> { co_await runner.run(session, attempt); });
    return attempt;
  }
  std::string prefix() const { return "[" + session->id() + "] "; }
};

// Resumed is passed as true, against the helper's default, so that the flag is seen to reach both
// the workflow's inputs and the first log line.
TEST_F(RunnerFixture, EachWorkflowIsMadeFromTheSessionAndTheAttemptAndANormalEndIsLogged) {
  const auto attempt = runWith([]() -> Task<void> { co_return; }, "243.1", true);
  ASSERT_TRUE(given);
  EXPECT_EQ(given->attempt, attempt);
  EXPECT_EQ(given->session, session);
  EXPECT_EQ(given->connectionHandle, "handle-1");
  EXPECT_TRUE(given->resumed);
  // The body reports no state, so the attempt is still in Preparing: a normal return from the
  // workflow does not make the runner set a final state.
  EXPECT_EQ(attempt->state().Get(), BackendDeploymentState(Preparing{"243.1"}));
  EXPECT_EQ(logs->messages(Level::INFO), (std::vector<std::string>{prefix() + "Starting an attempt (resumed: true) for IU 243.1",
                                                                   prefix() + "Completed the attempt"}));
}

// Each case pairs a thrown failure with the launch error, the log level and the log line it must
// produce.
TEST_F(RunnerFixture, FailuresBecomeTheAttemptsFailedStateWithALaunchError) {
  struct Case {
    std::exception_ptr failure;
    ws::LaunchError error;
    Level level;
    std::string line;
  };
  namespace client = app::daemon::agent::client;
  // The two agent failures share a log line but not an error: a dropped connection has its own
  // kind, while a fatal failure becomes a fixed generic text without its "no shell" detail. For
  // the others the message follows "Failed: ". A missing message is replaced by the type name, but
  // an empty one is kept, so the runtime_error case ends right after the colon and space.
  const std::vector<Case> cases = {
      {std::make_exception_ptr(client::AgentFailure(client::DroppedByAgent{})), launch_error::AgentDroppedConnection{}, Level::WARN,
       "Agent deployment failure"},
      {std::make_exception_ptr(client::AgentFailure(std::make_shared<const client::FatalDeploymentFailure>("no shell"))),
       launch_error::GenericLaunchError{"Agent deployment failure"}, Level::WARN, "Agent deployment failure"},
      {std::make_exception_ptr(quill::util::IllegalStateException("disk full")), launch_error::GenericLaunchError{"Failed: disk full"},
       Level::ERROR, "The attempt failed"},
      {std::make_exception_ptr(SilentFailure(std::nullopt, nullptr)), launch_error::GenericLaunchError{"Failed: SilentFailure"}, Level::ERROR,
       "The attempt failed"},
      {std::make_exception_ptr(std::runtime_error("")), launch_error::GenericLaunchError{"Failed: "}, Level::ERROR, "The attempt failed"},
  };
  for (const auto& c : cases) {
    // The cases share one recording logger; without clearing it, the second warning or error would
    // break the check for exactly one line per level.
    logs->records.clear();
    const auto failure = c.failure;
    const auto attempt = runWith([failure]() -> Task<void> {
      std::rethrow_exception(failure);
      // Never reached, but it makes the lambda a coroutine. The exception is then raised when the
      // task is awaited, as in a real workflow, and not by the call that creates the task.
      co_return;
    });
    EXPECT_EQ(attempt->state().Get(), BackendDeploymentState(Failed{c.error, "243.1", std::nullopt})) << c.line;
    ASSERT_EQ(logs->messages(c.level).size(), 1u) << c.line;
    EXPECT_EQ(logs->messages(c.level)[0], prefix() + c.line);
    // Exception pointers compare equal only when they refer to the same exception object, so this
    // rules out a rewrapped or copied failure. Using back() also requires the failure's line to be
    // the last one logged.
    EXPECT_EQ(logs->records.back().cause, failure) << "the failure is attached";
  }
}

// With no build number the Failed state carries std::nullopt in its place, and the log line prints
// the word null.
TEST_F(RunnerFixture, AnArchiveDeploymentFailsWithoutABuildNumber) {
  const auto attempt = runWith(
      []() -> Task<void> {
        throw quill::util::IllegalStateException("upload failed");
        co_return;
      },
      std::nullopt);
  EXPECT_EQ(attempt->state().Get(), BackendDeploymentState(Failed{launch_error::GenericLaunchError{"Failed: upload failed"}, std::nullopt, std::nullopt}));
  EXPECT_EQ(logs->messages(Level::INFO).at(0), prefix() + "Starting an attempt (resumed: false) for IU null");
}

// The runner is built by hand here because the test needs to catch what run() throws, which
// runWith would let escape.
TEST_F(RunnerFixture, ACancellationRaisedInsideTheWorkflowGoesOnWithoutAFailedState) {
  RemDevDeploymentRequest request{"IU"};
  auto attempt = std::make_shared<DeploymentAttempt>(ResolvedDeployment{request}, false, std::nullopt);
  WorkflowDeploymentAttemptRunner runner(nullptr, nullptr, nullptr, nullptr, [](WorkflowInputs) {
    return std::make_unique<StandInWorkflow>([]() -> Task<void> {
      throw rt::CancellationException("cancelled inside");
      co_return;
    });
  });
  std::string passed;
  rt::RunBlocking([&]() -> Task<void> {
    try {
      co_await runner.run(session, attempt);
    } catch (const rt::CancellationException& e) {
      passed = e.what();
    }
  });
  EXPECT_EQ(passed, "cancelled inside");
  // Only the kind of state is compared. The cancellation was neither turned into Failed nor
  // treated as an end of the attempt.
  EXPECT_TRUE(std::holds_alternative<Preparing>(attempt->state().Get()));
  EXPECT_EQ(logs->messages(Level::INFO).back(), prefix() + "The attempt was cancelled");
}

// Unlike the previous test, the cancellation comes from outside, through the job that runs the
// attempt, while the workflow is suspended.
TEST_F(RunnerFixture, CancellingTheAttemptsTaskEndsTheRunWithTheCancellation) {
  RemDevDeploymentRequest request{"IU"};
  auto attempt = std::make_shared<DeploymentAttempt>(ResolvedDeployment{request}, false, std::nullopt);
  // Captured by value at both levels below. The copies share one completion, so completing it in
  // the workflow releases the Await in the test.
  rt::CompletableDeferred<void> started;
  WorkflowDeploymentAttemptRunner runner(nullptr, nullptr, nullptr, nullptr, [started](WorkflowInputs) {
    return std::make_unique<StandInWorkflow>([started]() -> Task<void> {
      // Signals before suspending, so the test cancels a workflow that is known to be running.
      // Cancelling earlier could end the job before the runner had made a workflow.
      started.Complete();
      co_await rt::AwaitCancellation();
    });
  });
  bool ranToEnd = false;
  rt::RunBlocking([&]() -> Task<void> {
    // Kept in a named variable because the coroutine uses the closure's captures after Launch
    // returns; it must live until the job has been joined.
    auto running = [&]() -> Task<void> {
      co_await runner.run(session, attempt);
      ranToEnd = true;
    };
    const rt::Scope scope = co_await rt::CurrentScope();
    auto job = scope.Launch(running);
    co_await started.Await();
    // Joining matters as much as cancelling: the runner logs the cancellation while unwinding, and
    // the checks below need that to be finished.
    co_await rt::CancelAndJoin(job);
  });
  // Stays false only if run() left by exception, so a runner that swallowed the cancellation and
  // returned normally would be caught here.
  EXPECT_FALSE(ranToEnd);
  EXPECT_FALSE(attempt->hasEnded());
  EXPECT_EQ(logs->messages(Level::INFO).back(), prefix() + "The attempt was cancelled");
}

TEST_F(RunnerFixture, AFailureAfterTheEndIsLoggedAndRefusedByTheAttempt) {
  const auto attempt = runWith([this]() -> Task<void> {
    // Ends the attempt from inside the workflow, so the exception on the next line reaches the
    // runner when the state is already final.
    given->attempt->reportState(Finished{"243.1", "ch", std::nullopt});
    throw quill::util::IllegalStateException("late");
    co_return;
  });
  EXPECT_TRUE(std::holds_alternative<Finished>(attempt->state().Get()));
  // The runner logs the failure as usual and still reports Failed; it is the attempt that turns
  // the report down, which gives the separate warning checked below.
  EXPECT_EQ(logs->messages(Level::ERROR), std::vector<std::string>{prefix() + "The attempt failed"});
  const auto warnings = logs->messages(Level::WARN);
  ASSERT_EQ(warnings.size(), 1u);
  // rfind with position 0 is a prefix test: it gives 0 only if the line starts with this text. The
  // remaining fields of the printed state are left open.
  EXPECT_EQ(warnings[0].rfind("Ignoring state Failed(error=GenericLaunchError(message=Failed: late)", 0), 0u) << warnings[0];
}

// Each problem must map to its counterpart with its payload intact, here the exit code 127 and the
// text "odd"; a conversion that kept only the kind would fail.
TEST(RunnerConversionsTest, SshExecutableProblemsKeepTheirKind) {
  using F = WorkflowDeploymentAttemptRunnerFuncs;
  namespace ws_problem = ws::ssh_executable_problem;
  EXPECT_EQ(F::toApi(problem::FileNotFound{}), ws::SshExecutableProblemWS(ws_problem::FileNotFound{}));
  EXPECT_EQ(F::toApi(problem::FailureExitCode{127}), ws::SshExecutableProblemWS(ws_problem::FailureExitCode{127}));
  EXPECT_EQ(F::toApi(problem::UnexpectedOutput{}), ws::SshExecutableProblemWS(ws_problem::UnexpectedOutput{}));
  EXPECT_EQ(F::toApi(problem::Generic{"odd"}), ws::SshExecutableProblemWS(ws_problem::Generic{"odd"}));
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server::deploy
