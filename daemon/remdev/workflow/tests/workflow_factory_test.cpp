// The workflow's session ports over a session with a real connection counter on a test dispatcher:
// before each frontend launch the counter holds the session until a thin client connects, warns when
// none has come within its waiting time, and a closed session launches nothing.

#include "daemon/remdev/workflow/workflow_factory.h"

#include "applib/logger/recording_logger.h"
#include "daemon/remdev/control/control_channel.h"
#include "daemon/remdev/deploy/connection_counter.h"

#include <gtest/gtest.h>

namespace app::daemon::products::larkspur::remDev::deploy {
namespace {

namespace rt = quill::runtime;
namespace server = app::daemon::endpoints::remDev::server;
using namespace std::chrono_literals;
using app::logger::Level;
using server::deploy::ConnectionCounter;

// The attempt's session as far as the ports read it: its id and its connection counter.
class CountedSession final : public server::deploy::AttemptSession {
 public:
  CountedSession(rt::Scope scope, std::function<rt::Task<void>()> onExpired) : counter_(std::move(scope), 60s, std::move(onExpired)) {}
  const std::string& id() const override { return id_; }
  app::environments::EnvironmentPtr environment() const override { return nullptr; }
  const std::string& connectionHandle() const override { return handle_; }
  server::control::ControlConnectionManager& controlChannel() const override { return control_; }
  ConnectionCounter& connectionCounter() const override { return counter_; }
  std::optional<server::deploy::BackendArchiveUploadState> archiveUploadState() const override { return std::nullopt; }
  rt::Task<void> storeArchiveUploadState(server::deploy::BackendArchiveUploadState) override { co_return; }
  void requestClientFocus() override {}

 private:
  std::string id_ = "s1";
  std::string handle_ = "handle-1";
  mutable server::control::ControlConnectionManager control_{nullptr};
  mutable ConnectionCounter counter_;
};

struct SessionPortsTest : ::testing::Test {
  std::shared_ptr<app::logger::RecordingLogger> logs = std::make_shared<app::logger::RecordingLogger>();
  app::logger::DelegateHandle handle = app::logger::Companion::instance()->setGlobalDelegate(logs);
  std::shared_ptr<rt::TestDispatcher> dispatcher = rt::TestDispatcher::Create();
  rt::Scope scope = rt::MakeScope(rt::Context(dispatcher));
  bool expired = false;
  std::shared_ptr<CountedSession> session = std::make_shared<CountedSession>(scope, [this]() -> rt::Task<void> {
    expired = true;
    co_return;
  });
  WorkflowSessionPorts ports = [this] {
    server::deploy::WorkflowInputs inputs;
    inputs.session = session;
    return PrepareAndLaunchIdeWorkflowFactoryFuncs::sessionPorts(inputs);
  }();
  ConnectionCounter& counter = session->connectionCounter();
  const std::string reason = "[s1] frontend launch";
  const std::string warning = "[s1] frontend launch: no Velmora Client connected in 1m";

  SessionPortsTest() { counter.start(); }
  ~SessionPortsTest() override {
    scope.job()->Cancel();
    dispatcher->RunUntilIdle();
  }
};

TEST_F(SessionPortsTest, ASlowThinClientKeepsTheSessionUntilTheWaitPassesWithAWarning) {
  EXPECT_TRUE(ports.expectClient(reason));
  dispatcher->RunCurrent();
  EXPECT_EQ(counter.count(), 1) << "the launch holds the session";
  EXPECT_EQ(counter.clients(), 0);
  dispatcher->AdvanceTimeBy(90s);
  EXPECT_FALSE(expired) << "the idle watch must not drop a session whose thin client is starting";
  EXPECT_EQ(logs->messages(Level::WARN), std::vector<std::string>{warning});
  EXPECT_EQ(counter.count(), 0) << "the hold ends with the wait";
  dispatcher->AdvanceTimeBy(30s);
  EXPECT_TRUE(expired) << "one idle time after the wait, nothing holds the session";
}

TEST_F(SessionPortsTest, AConnectingClientEndsTheWaitAndAClosedSessionLaunchesNothing) {
  EXPECT_TRUE(ports.expectClient(reason));
  dispatcher->RunCurrent();
  ASSERT_TRUE(counter.tryAcquire(true));  // the thin client connects
  dispatcher->RunCurrent();
  EXPECT_EQ(counter.count(), 1) << "only the client holds the session now";
  dispatcher->AdvanceTimeBy(10min);
  EXPECT_TRUE(logs->messages(Level::WARN).empty());
  EXPECT_FALSE(expired);

  counter.close();
  EXPECT_FALSE(ports.expectClient(reason));
  EXPECT_EQ(counter.count(), 1);
}

}  // namespace
}  // namespace app::daemon::products::larkspur::remDev::deploy
