// The streaming calls against a stand-in agent's WebSockets: routes, the bearer header on the upgrade,
// normal and abnormal closes, the retry after "going away", and the two-way credential stream.
#include "daemon/toolagent/client/agent_ws_api.h"
#include "fake_agent.h"
#include "fixed_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace app::daemon::agent::client;
namespace sys = app::daemon::agent::endpoints::system::client;
namespace authn = app::daemon::agent::endpoints::authn::client;
namespace records = app::daemon::toolagent::records;
namespace shared = app::daemon::endpoints::runtime::shared;
using fake_agent::Answer;
using fixed_transport::FixedTransport;
using fake_agent::FakeAgent;
using fake_agent::Seen;
using fake_agent::WebSocket;
using quill::runtime::Task;
namespace websocket = boost::beast::websocket;

class NullLogger : public app::logger::Logger {
 public:
  void log(const app::logger::LogMessage& message) override {
    std::lock_guard lock(mutex);
    lines.push_back(message.message.value_or(""));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

struct Fixture {
  explicit Fixture(FakeAgent::WsHandler ws) : agent([](const Seen&) { return Answer{404, ""}; }, std::move(ws)), logger(std::make_shared<NullLogger>()) {
    AgentConnection details{{"127.0.0.1", agent.port()}, std::nullopt, shared::SecretText{"tok"}, std::nullopt, {}};
    client = std::make_unique<impl::AgentClientImpl>(logger, std::make_shared<FixedTransport>(DefaultAgentTransportFactory(nullptr).createHttpClient(details)));
  }
  FakeAgent agent;
  std::shared_ptr<NullLogger> logger;
  std::unique_ptr<AgentClient> client;
};

void SendAndClose(WebSocket& ws, const std::vector<std::string>& frames, websocket::close_code code) {
  for (const auto& f : frames) {
    ws.text(true);
    ws.write(boost::asio::buffer(f));
  }
  ws.close(code);
  boost::beast::flat_buffer rest;
  boost::system::error_code ignored;
  ws.read(rest, ignored);  // until the client's close answer
}


TEST(AgentWsApi, ToolStatusesUntilANormalCloseWithTheIdAsOneSegment) {
  Fixture f([](WebSocket& ws, const Seen&) {
    SendAndClose(ws, {R"({"type":"running","link":"tcp://x","openProjects":["/p"]})", R"({"type":"notRunning"})"}, websocket::close_code::normal);
  });
  std::vector<records::ToolStatus> got;
  quill::runtime::RunBlocking([&]() -> Task<void> {
    auto api = sys::agentSystemWsApi(*f.client);
    sys::StreamHandler<records::ToolStatus> handler = [&](shared::Channel<records::ToolStatus> incoming) -> Task<void> {
      while (true) {
        auto next = co_await incoming.ReceiveCatching();
        if (!next.IsSuccess()) break;
        got.push_back(next.Value());
      }
    };
    co_await api.getToolStatus("IU/241 x", handler);
  });
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], records::ToolStatus(records::tool_status::NotRunning{}));
  const auto seen = f.agent.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/system/get-tool-status/IU%2F241%20x");
  EXPECT_EQ(seen[0].authorization, "Bearer tok");
}

TEST(AgentWsApi, CloseCodesDecideBetweenRetryAndFailure) {
  std::atomic<int> connections{0};
  Fixture f([&](WebSocket& ws, const Seen&) {
    const int n = ++connections;
    if (n == 1) SendAndClose(ws, {R"({"type":"begin","totalSize":3,"parts":1})"}, websocket::close_code::going_away);
    else if (n == 2) SendAndClose(ws, {R"({"type":"end"})"}, websocket::close_code::normal);
    else SendAndClose(ws, {}, websocket::close_code::internal_error);
  });
  int handlerRuns = 0;
  auto logs = [&]() {
    quill::runtime::RunBlocking([&]() -> Task<void> {
      auto api = sys::agentSystemWsApi(*f.client);
      sys::StreamHandler<records::LogArchiveChunk> handler = [&](shared::Channel<records::LogArchiveChunk> incoming) -> Task<void> {
        ++handlerRuns;
        while (true) {
          auto next = co_await incoming.ReceiveCatching();
          if (!next.IsSuccess()) break;
        }
      };
      co_await api.logs(handler);
    });
  };
  logs();  // 1001, then a new socket that closes normally
  EXPECT_EQ(handlerRuns, 2);
  EXPECT_EQ(f.agent.seen().at(0).target, "/system/logs");
  try {
    logs();  // 1011
    FAIL();
  } catch (const shared::IncomingChannelClosed& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("Incoming channel closed with reason: "));
  }
  EXPECT_EQ(handlerRuns, 3);
}

TEST(AgentWsApi, CredentialsBothWays) {
  std::string answered;
  Fixture f([&](WebSocket& ws, const Seen&) {
    ws.text(true);
    ws.write(boost::asio::buffer(std::string(R"({"accountId":"a-1"})")));
    boost::beast::flat_buffer in;
    ws.read(in);
    answered = boost::beast::buffers_to_string(in.data());
    SendAndClose(ws, {}, websocket::close_code::normal);
  });
  std::vector<std::string> asked;
  quill::runtime::RunBlocking([&]() -> Task<void> {
    auto api = authn::agentAuthnWsApi(*f.client);
    authn::AgentAuthnWsApi::Handler handler = [&](shared::Channel<authn::ws::TokenRefreshRequest> incoming,
                                                  shared::Channel<authn::ws::AgentAuthState> outgoing) -> Task<void> {
      while (true) {
        auto request = co_await incoming.ReceiveCatching();
        if (!request.IsSuccess()) break;
        asked.push_back(request.Value().accountId);
        authn::ws::AgentAuthState out = authn::ws::LoggedOut{};
        co_await outgoing.Send(out);
      }
    };
    co_await api.credentials(handler);
  });
  EXPECT_EQ(asked, std::vector<std::string>{"a-1"});
  EXPECT_EQ(answered, R"({"type":"logged-out"})");
  EXPECT_EQ(f.agent.seen().at(0).target, "/authn/credentials");
}

}  // namespace
