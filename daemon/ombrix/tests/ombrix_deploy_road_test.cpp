// Whole deployments of a local build against the loopback sshd: the real bootstrap and deploy script
// put our built agent on the "host" (this machine), the agent is called over gRPC directly and through
// the connection's SOCKS port, and the session's statuses, reconnection and termination are followed
// as a client sees them. Deployments from a package repository are in ombrix_deploy_repository_test.cpp.

#include "applib/logger/recording_logger.h"
#include "daemon/ombrix/tests/agent_calls.h"
#include "daemon/ombrix/tests/road_fixture.h"
#include "daemon/ombrix/tests/socks_relay.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <pwd.h>

namespace app::daemon::ombrix::testing {
namespace {

namespace rt = quill::runtime;
namespace st = statuses::status;
using namespace app::daemon::openssh::testing;
using namespace road;

std::shared_ptr<grpc::Channel> plainChannel(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("ipv4:127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

// An HTTP/2 request to 127.0.0.1:port by curl running as `user`; whether the agent answered it (true) or
// closed the connection (false). A program of its own: this test process has threads, so a forked copy
// of it may do nothing but exec.
bool answeredAs(const passwd& user, int port) {
  const auto curl = runCommand({"setpriv", "--reuid=" + std::to_string(user.pw_uid), "--regid=" + std::to_string(user.pw_gid),
                                "--clear-groups", "curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--http2-prior-knowledge",
                                "http://127.0.0.1:" + std::to_string(port) + "/"});
  return curl.exitCode == 0 && !curl.output.empty() && curl.output != "000";
}

bool anyMessageStartsWith(app::logger::RecordingLogger& logger, const std::string& prefix) {
  std::lock_guard lock(logger.mutex);
  return std::any_of(logger.records.begin(), logger.records.end(),
                     [&](const auto& record) { return record.message.value_or("").rfind(prefix, 0) == 0; });
}

TEST(OmbrixDeployRoad, LocalBuildIsDeployedCalledReconnectedAndTerminated) {
  Road road;
  auto recordingLogger = std::make_shared<app::logger::RecordingLogger>();
  auto handle = app::logger::Companion::instance()->setGlobalDelegate(recordingLogger);
  road.run([&](rt::Scope scope, std::shared_ptr<GatedConnection> connection) -> rt::Task<void> {
    auto service = serviceFor(scope, "https://127.0.0.1:1/unused", "");
    OmbrixDeploymentSettings settings{endpoint::RandomPort{"127.0.0.1"}};
    settings.autoReconnect = true;
    settings.noShutdownOnDisconnect = true;
    settings.localSnapshotPath = road.tree();
    auto started = co_await startFollowed(service, scope, connection, "1.0-local", settings);
    auto& recorder = *started.recorder;
    const auto deployed = co_await recorder.awaitKind<st::SuccessfullyDeployedOmbrix>();
    const auto check = co_await recorder.awaitKind<st::SelfCheckCompleted>();
    auto order = kinds(recorder.seen());
    EXPECT_EQ(order.front(), "NotStarted");
    EXPECT_EQ(order[1], "DownloadingLocalSnapshot");
    EXPECT_EQ(order[order.size() - 2], "SelfCheckCompleted");
    EXPECT_EQ(order.back(), "SuccessfullyDeployedOmbrix");
    EXPECT_EQ(std::get<st::DownloadingLocalSnapshot>(recorder.seen()[1]),
              (st::DownloadingLocalSnapshot{"quill/native/target/x86_64-unknown-linux-musl/release/ombrix", 0.0f}));
    EXPECT_EQ(check.archString, "x86_64");
    EXPECT_FALSE(check.version.empty());
    CO_ASSERT(check.pid > 1 && processExists(check.pid));
    EXPECT_GT(deployed.localProxyPort, 0);
    CO_ASSERT(deployed.remotePort > 0);

    grpc::Status status;
    const auto infoPid = callInfoPid(plainChannel(deployed.remotePort), &status);
    EXPECT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(infoPid, check.pid);
    // The remote lines are logged under the deployment's prefix (the engine adds " STDOUT: ").
    EXPECT_TRUE(anyMessageStartsWith(*recordingLogger, started.id + " deploy_script REMOTE-LOG:  STDOUT: ~SELF-CHECK:{"));

    // gRPC through the SSH connection's SOCKS port.
    {
      SocksRelay relay(deployed.localProxyPort, "127.0.0.1", deployed.remotePort);
      grpc::Status viaSocks;
      const auto proxied = callInfoPid(plainChannel(relay.port()), &viaSocks);
      EXPECT_TRUE(viaSocks.ok()) << viaSocks.error_message();
      EXPECT_EQ(proxied, check.pid);
      EXPECT_GE(relay.granted(), 1);
    }

    // Through the SSH connection's SOCKS port, as a client of this machine reaches the agent.
    auto curl = runCommand({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--http2-prior-knowledge", "--socks5-hostname",
                            "127.0.0.1:" + std::to_string(deployed.localProxyPort), "http://127.0.0.1:" + std::to_string(deployed.remotePort) + "/"});
    EXPECT_EQ(curl.exitCode, 0) << curl.output;
    EXPECT_FALSE(curl.output.empty());
    EXPECT_NE(curl.output, "000");

    // A plain agent serves local peers of its own user only.
    if (::geteuid() == 0) {
      if (passwd* other = ::getpwnam("velmora-test")) {
        const passwd stranger = *other;
        EXPECT_FALSE(answeredAs(stranger, deployed.remotePort));
        EXPECT_TRUE(answeredAs(*::getpwuid(0), deployed.remotePort));
      }
    } else {
      std::cout << "[ NOTE ] not root: the refusal of another local user is not checked here\n";
    }

    // The agent dies: a new deployment reuses the cache and reports new ports.
    const size_t before = recorder.size();
    ::kill(check.pid, SIGKILL);
    const auto again = co_await recorder.awaitKind<st::SuccessfullyDeployedOmbrix>(before);
    const auto secondCheck = co_await recorder.awaitKind<st::SelfCheckCompleted>(before);
    EXPECT_NE(secondCheck.pid, check.pid);
    auto later = kinds(recorder.seen());
    EXPECT_EQ(std::count(later.begin() + static_cast<long>(before), later.end(), "FoundLocalInstallation"), 1);
    EXPECT_EQ(std::count(later.begin(), later.end(), "OmbrixStopped"), 0);
    EXPECT_GT(again.remotePort, 0);

    const bool stopped = co_await service.terminateSession(started.id);
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(awaitProcessEnd(secondCheck.pid)) << "terminate ends the agent";
    const auto last = co_await recorder.awaitKind<st::ReconnectStopped>();
    EXPECT_EQ(st::wireName(last.reason), "client_stop");
    const bool again2 = co_await service.terminateSession(started.id);
    EXPECT_TRUE(again2);
    const bool unknown = co_await service.terminateSession("no-such-session");
    EXPECT_FALSE(unknown);
  });
  handle.close();
}

TEST(OmbrixDeployRoad, AgentExitWithoutReconnectionEndsTheSession) {
  Road road;
  road.run([&](rt::Scope scope, std::shared_ptr<GatedConnection> connection) -> rt::Task<void> {
    auto service = serviceFor(scope, "https://127.0.0.1:1/unused", "");
    OmbrixDeploymentSettings settings{endpoint::FixedPort{"127.0.0.1", 0}};
    settings.noShutdownOnDisconnect = true;
    settings.localSnapshotPath = road.tree();
    auto started = co_await startFollowed(service, scope, connection, "1.0-exit", settings);
    const auto check = co_await started.recorder->awaitKind<st::SelfCheckCompleted>();
    co_await started.recorder->awaitKind<st::SuccessfullyDeployedOmbrix>();
    ::kill(check.pid, SIGKILL);
    const auto stopped = co_await started.recorder->awaitKind<st::OmbrixStopped>();
    (void)stopped;
    EXPECT_EQ(kinds(started.recorder->seen()).back(), "OmbrixStopped");
    // Once the session is gone, terminate has nothing to stop.
    while (service.sessionOrNull(started.id)) co_await rt::Yield();
    const bool result = co_await service.terminateSession(started.id);
    EXPECT_FALSE(result);
  });
}

}  // namespace
}  // namespace app::daemon::ombrix::testing
