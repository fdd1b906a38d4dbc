// The account-state and exception-report activities against a stand-in agent on a loopback port: the
// frames the agent receives on its credential socket, in order, for each answer of the state provider,
// and the settings request. A planted token never reaches a log line.

#include "applib/logger/recording_logger.h"
#include "daemon/remdev/agentlink/connection_activities.h"
#include "daemon/toolagent/client/tests/fake_agent.h"
#include "daemon/toolagent/client/tests/fixed_transport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace app::daemon::endpoints::remDev::server {
namespace {

namespace rt = quill::runtime;
namespace ws = app::daemon::agent::endpoints::authn::shared::ws;
namespace websocket = boost::beast::websocket;
namespace client = app::daemon::agent::client;
using fake_agent::Answer;
using fake_agent::FakeAgent;
using fake_agent::Seen;
using fake_agent::WebSocket;

const char* kIdToken = "idtok-PLANTED-4f1e";

AgentAuthState loggedIn() {
  ws::VelmoraAccount account{"u-1", "Dev Person", "dev", "dev@example.com"};
  ws::VelmoraAuthToken token{client::SecretText{std::string("Bearer ") + kIdToken}, client::SecretText{kIdToken},
                             client::SecretText{"access-PLANTED"}, 1900000000};
  return ws::LoggedIn{account, token};
}

std::string readText(WebSocket& socket) {
  boost::beast::flat_buffer buffer;
  socket.read(buffer);
  return boost::beast::buffers_to_string(buffer.data());
}

void finish(WebSocket& socket) {
  socket.close(websocket::close_code::normal);
  boost::beast::flat_buffer rest;
  boost::system::error_code ignored;
  socket.read(rest, ignored);
}

// The agent's side: reads the state sent on connect, then sends `requests` refresh requests and reads
// the answers it expects after each; records the type of every frame received.
struct CredentialScript {
  int requests = 0;
  std::vector<bool> answered;  // per request: whether an answer follows
  std::mutex mutex;
  std::vector<std::string> received;

  FakeAgent::WsHandler handler() {
    return [this](WebSocket& socket, const Seen&) {
      record(readText(socket));
      for (int i = 0; i < requests; ++i) {
        socket.text(true);
        socket.write(boost::asio::buffer(std::string(R"({"accountId":"u-1"})")));
        if (answered[i]) record(readText(socket));
      }
      finish(socket);
    };
  }
  void record(const std::string& frame) {
    std::lock_guard lock(mutex);
    received.push_back(nlohmann::json::parse(frame).at("type").get<std::string>());
  }
};

struct Agent {
  explicit Agent(FakeAgent::WsHandler ws, FakeAgent::Handler rest = [](const Seen&) { return Answer{200, "{}"}; })
      : fake(std::move(rest), std::move(ws)) {
    client::AgentConnection details{{"127.0.0.1", fake.port()}, std::nullopt, client::SecretText{"tok"}, std::nullopt, {}};
    auto http = client::DefaultAgentTransportFactory(nullptr).createHttpClient(details);
    agentClient = std::make_shared<client::impl::AgentClientImpl>(std::make_shared<app::logger::RecordingLogger>(),
                                                                  std::make_shared<fixed_transport::FixedTransport>(http));
  }
  FakeAgent fake;
  std::shared_ptr<AgentClient> agentClient;
};

void runActivity(AgentConnectionActivity& activity, const std::shared_ptr<AgentClient>& agentClient) {
  auto body = [&]() -> rt::Task<void> {
    const app::daemon::openssh::ConnectionInfo connection{};
    co_await activity.runActivity(agentClient, connection);
  };
  rt::RunBlocking(body, rt::Context(rt::dispatchers::Default()));
}

TEST(AuthProviderStartupActivity, FramesTheAgentReceives) {
  struct Case {
    const char* name;
    std::vector<int> failingCalls;  // 1-based calls of the provider that fail
    bool signedIn;
    int requests;
    std::vector<bool> answered;
    std::vector<std::string> frames;
    size_t warnings;
  };
  const std::vector<Case> cases = {
      {"nobody signed in", {}, false, 2, {true, true}, {"logged-out", "logged-out", "logged-out"}, 0},
      {"signed in, three requests", {}, true, 3, {true, true, true}, {"logged-in", "logged-in", "logged-in", "logged-in"}, 0},
      {"provider fails on connect", {1}, true, 0, {}, {"logged-out"}, 1},
      {"provider fails for one request of three", {3}, true, 3, {true, false, true}, {"logged-in", "logged-in", "logged-in"}, 1},
  };
  for (const auto& c : cases) {
    CredentialScript script;
    script.requests = c.requests;
    script.answered = c.answered;
    Agent agent(script.handler());
    auto logger = std::make_shared<app::logger::RecordingLogger>();
    auto calls = std::make_shared<int>(0);
    AuthProviderStartupActivity::StateProvider provider = [c, calls]() -> rt::Task<AgentAuthState> {
      const int call = ++*calls;
      if (std::find(c.failingCalls.begin(), c.failingCalls.end(), call) != c.failingCalls.end()) {
        throw quill::util::IllegalStateException("refresh failed");
      }
      co_return c.signedIn ? loggedIn() : AgentAuthState(ws::LoggedOut{});
    };
    AuthProviderStartupActivity activity(provider, logger);
    runActivity(activity, agent.agentClient);
    EXPECT_EQ(script.received, c.frames) << c.name;
    EXPECT_EQ(logger->messages(app::logger::Level::WARN).size(), c.warnings) << c.name;
    for (const auto& line : logger->messages(app::logger::Level::WARN)) EXPECT_EQ(line, "Failed to obtain agent credentials");
    for (const auto& record : logger->records) {
      EXPECT_EQ(app::logger::toString(record).find(kIdToken), std::string::npos) << c.name;
    }
    const auto text = quill::records::ValueText(loggedIn());
    EXPECT_EQ(text.find(kIdToken), std::string::npos) << text;
  }
}

TEST(AgentUpdateExceptionLogActivity, SendsTheReportingSettingOnce) {
  for (const bool enabled : {false, true}) {
    Agent agent({}, [](const Seen&) { return Answer{200, ""}; });
    AgentUpdateExceptionLogActivity activity([enabled] { return enabled; });
    runActivity(activity, agent.agentClient);
    const auto seen = agent.fake.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/updateSettings");
    EXPECT_EQ(nlohmann::json::parse(seen[0].body), nlohmann::json({{"submitExceptionsAutomatically", enabled}}));
  }
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server
