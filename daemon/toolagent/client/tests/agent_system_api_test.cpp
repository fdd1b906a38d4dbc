// The REST calls against a stand-in agent on a loopback port: paths, bodies and the bearer header, the
// answers of every family, error statuses and the retries after connection errors.
#include "capturing_logger.h"
#include "daemon/toolagent/client/agent_system_api.h"
#include "fake_agent.h"
#include "fixed_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace {

using namespace app::daemon::agent::client;
using app::daemon::agent::endpoints::system::client::agentSystemApi;
namespace records = app::daemon::toolagent::records;
namespace shared = app::daemon::endpoints::runtime::shared;
using fake_agent::Answer;
using fixed_transport::FixedTransport;
using fake_agent::FakeAgent;
using fake_agent::Seen;
using quill::runtime::Task;

using capturing_logger::CapturingLogger;

struct Fixture {
  explicit Fixture(FakeAgent::Handler handler, std::optional<std::string> token = "tok-123")
      : agent(std::move(handler)), logger(std::make_shared<CapturingLogger>()) {
    AgentConnection details{{"127.0.0.1", agent.port()}, std::nullopt, std::nullopt, std::nullopt, {}};
    if (token) details.authToken = shared::SecretText{*token};
    transport = std::make_shared<FixedTransport>(DefaultAgentTransportFactory(logger).createHttpClient(details));
    client = std::make_unique<impl::AgentClientImpl>(logger, transport);
  }
  template <class F>
  auto run(F call) {
    return quill::runtime::RunBlocking([&]() -> decltype(call(std::declval<app::daemon::agent::endpoints::system::client::AgentSystemApi&>())) {
      auto api = agentSystemApi(*client);
      co_return co_await call(api);
    });
  }
  FakeAgent agent;
  std::shared_ptr<CapturingLogger> logger;
  std::shared_ptr<FixedTransport> transport;
  std::unique_ptr<AgentClient> client;
};

TEST(AgentSystemApi, EveryCallGoesToItsPathWithItsBodyAndTheBearerToken) {
  Fixture f([](const Seen& seen) -> Answer {
    if (seen.target == "/status") return {200, R"({"status":"ok","os":"Linux","extra":true})"};
    if (seen.target == "/tools") return {200, R"({"tools":[{"channelId":"c","toolId":"IU","buildNumber":"1","isRunning":false}]})"};
    if (seen.target == "/tools/launch") return {200, R"({"type":"success","buildNumber":"241"})"};
    if (seen.target == "/tools/stop") return {200, R"({"type":"later"})"};
    if (seen.target == "/tools/install") return {200, R"({"type":"error","message":"no space","cause":{"code":"cancelled"}})"};
    if (seen.target == "/updateSettings") return {204, ""};
    return {404, "nope"};
  });
  const auto status = f.run([](auto& api) { return api.status(); });
  EXPECT_EQ(status, (records::StatusResponse{records::StatusResponse::Status::ok, records::HostOs::Linux}));
  EXPECT_EQ(f.run([](auto& api) { return api.listTools(); }).tools.at(0).channelId, "c");
  const auto launched = f.run([](auto& api) {
    return api.launchTool(records::ToolRequestFuncs::LaunchToolRequest([](auto& b) { b.channelId = "c"; }));
  });
  EXPECT_EQ(launched, records::LaunchToolResponse(records::LaunchToolSuccess{"241"}));
  EXPECT_TRUE(std::holds_alternative<records::StopToolResponseUnknown>(
      f.run([](auto& api) { return api.stopTool(records::StopToolRequest{"c", true, 30}); })));
  EXPECT_EQ(f.run([](auto& api) { return api.startToolInstall(records::StartToolInstallRequest{"IU", "241"}); }),
            records::StartToolOperationResponse(records::StartToolOperationError{"no space", std::nullopt, records::ToolErrorCancelled{}}));
  quill::runtime::RunBlocking([&]() -> Task<void> {
    auto api = agentSystemApi(*f.client);
    records::UpdateSettingsRequest settings{true};
    co_await api.updateSettings(settings);
  });

  const auto seen = f.agent.seen();
  ASSERT_EQ(seen.size(), 6u);
  for (const auto& s : seen) EXPECT_EQ(s.authorization, "Bearer tok-123") << s.target;
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].contentType, "");
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].contentType, "application/json");
  EXPECT_EQ(seen[2].body, R"({"channelId":"c","toolId":null,"projectPath":null,"launchArguments":null,"runAs":null})");
  EXPECT_EQ(seen[3].body, R"({"channelId":"c","force":true,"timeoutSeconds":30})");
  EXPECT_EQ(seen[5].target, "/updateSettings");
  EXPECT_EQ(seen[5].body, R"({"submitExceptionsAutomatically":true})");
  // The token shows in no log line.
  for (const auto& line : f.logger->messages()) EXPECT_THAT(line, testing::Not(testing::HasSubstr("tok-123")));
}

TEST(AgentSystemApi, WithoutATokenNoAuthorizationHeaderIsSent) {
  Fixture f([](const Seen&) -> Answer { return {200, R"({"status":"ok","os":"Mac"})"}; }, std::nullopt);
  f.run([](auto& api) { return api.status(); });
  EXPECT_EQ(f.agent.seen().at(0).authorization, "");
}

TEST(AgentSystemApi, FailuresAreDaemonRequestExceptions) {
  struct Case {
    Answer answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{500, R"({"type":"error","message":"m"})"}, R"(Daemon request failed: status=500, body={"type":"error","message":"m"})"},
      {{404, ""}, "Daemon request failed: status=404, body=<empty>"},
      {{200, "not json"}, "Daemon request failed: status=null, body=null"},
      {{200, R"({"type":"success"})"}, "Daemon request failed: status=null, body=null"},
  };
  for (const auto& c : cases) {
    Fixture f([&](const Seen&) { return c.answer; });
    try {
      f.run([](auto& api) { return api.launchTool(records::ToolRequestFuncs::LaunchToolRequest([](auto& b) { b.channelId = "c"; })); });
      ADD_FAILURE() << c.message;
    } catch (const shared::DaemonRequestException& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(f.agent.seen().size(), 1u) << "no retry for " << c.message;
    EXPECT_EQ(f.transport->checks, 0);
  }
}

TEST(AgentClientRequests, ConnectionErrorsAreRetriedTenTimesWithAStatusCheckEach) {
  Fixture always([](const Seen&) { return Answer{200, "", true}; });
  EXPECT_THROW(always.run([](auto& api) { return api.status(); }), shared::DaemonRequestException);
  EXPECT_EQ(always.agent.seen().size(), 11u);
  EXPECT_EQ(always.transport->checks, 10);
  const auto lines = always.logger->messages();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Agent request failed, retry="); }), 11);

  std::atomic<int> calls{0};
  Fixture twice([&](const Seen&) { return ++calls <= 2 ? Answer{200, "", true} : Answer{200, R"({"status":"ok","os":"Windows"})"}; });
  EXPECT_EQ(twice.run([](auto& api) { return api.status(); }).os, records::HostOs::Windows);
  EXPECT_EQ(twice.transport->checks, 2);
  // The next call starts its count afresh.
  EXPECT_EQ(twice.run([](auto& api) { return api.status(); }).os, records::HostOs::Windows);
}

TEST(AgentClientRequests, AnAnswerLaterThanTheRequestTimeOutFailsOnceWithoutARetry) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  Fixture f([released](const Seen&) {
    released.wait();
    return Answer{200, R"({"status":"ok","os":"Linux"})"};
  });
  f.transport->http()->setRequestTimeout(std::chrono::milliseconds(100));
  std::string cause;
  try {
    f.run([](auto& api) { return api.status(); });
  } catch (const shared::DaemonRequestException& e) {
    cause = quill::util::MessageOf(e.cause());
  }
  release.set_value();
  EXPECT_EQ(cause, "Request timeout has expired [path=/status, request_timeout=100 ms]");
  EXPECT_EQ(f.transport->checks, 0) << "a time-out is no connection error: no retry";
}

TEST(AgentClientRequests, AClosedClientFailsWithoutARequest) {
  Fixture f([](const Seen&) { return Answer{200, R"({"status":"ok","os":"Linux"})"}; });
  f.client->close();
  try {
    f.run([](auto& api) { return api.status(); });
    FAIL();
  } catch (const AgentClosedException& e) {
    EXPECT_STREQ(e.what(), "Agent connection closed");
  }
  EXPECT_TRUE(f.agent.seen().empty());
}

TEST(AgentHttpTransport, TheTokenTravelsOnlyThroughTheProxyOrToLoopback) {
  DefaultAgentTransportFactory factory(nullptr);
  const auto details = [](std::string host, bool proxy, bool token) {
    AgentConnection c{{std::move(host), 8080}, std::nullopt, std::nullopt, std::nullopt, {}};
    if (proxy) c.proxy = SocksProxy{"127.0.0.1", 1080};
    if (token) c.authToken = shared::SecretText{"t"};
    return c;
  };
  EXPECT_NO_THROW(factory.createHttpClient(details("127.0.0.1", false, true)));
  EXPECT_NO_THROW(factory.createHttpClient(details("::1", false, true)));
  EXPECT_NO_THROW(factory.createHttpClient(details("localhost", false, true)));
  EXPECT_NO_THROW(factory.createHttpClient(details("agent.example", true, true)));
  EXPECT_NO_THROW(factory.createHttpClient(details("agent.example", false, false)));
  try {
    factory.createHttpClient(details("agent.example", false, true));
    FAIL();
  } catch (const FatalDeploymentFailure& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("agent.example"));
  }
}

TEST(AgentModel, FailureMessages) {
  EXPECT_STREQ(AgentFailure(DroppedByAgent{}).what(), "Agent dropped connection");
  const auto withCause = std::make_shared<const FatalDeploymentFailure>(std::nullopt, std::make_exception_ptr(quill::util::IOException("Forwarding port is not available")));
  EXPECT_STREQ(AgentFailure(withCause).what(), "Forwarding port is not available");
  EXPECT_NE(AgentFailure(withCause).cause(), nullptr);
  EXPECT_STREQ(AgentFailure(std::make_shared<const FatalDeploymentFailure>(std::nullopt, nullptr)).what(), "Agent deployment failure");
  EXPECT_STREQ(AgentFailure(std::make_shared<const FatalDeploymentFailure>("own", std::make_exception_ptr(quill::util::IOException("c")))).what(), "own");
  EXPECT_EQ(quill::records::ValueText(AgentEndpoint{"h", 22}), "AgentEndpoint(host=h, port=22)");
}

}  // namespace
