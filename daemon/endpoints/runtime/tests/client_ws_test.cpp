#include "daemon/endpoints/runtime/client/ws_funcs.h"
#include "daemon/endpoints/runtime/server/ws_routes.h"
#include "server_fixture.h"
#include "test_flag.h"
#include "ws_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace talk {

struct Line {
  static constexpr std::string_view kTag = "line";
  std::string text;
  bool operator==(const Line&) const = default;
};
QUILL_RECORD(Line, text)

using Message = std::variant<Line, app::daemon::endpoints::runtime::shared::Unknown>;

}  // namespace talk

namespace {

using namespace endpoints_test;
namespace runtime = app::daemon::endpoints::runtime;
namespace client = runtime::client;
namespace server = runtime::server;
using app::logger::Level;
using client::HttpClient;
using client::HttpClientSettings;
using runtime::shared::Channel;
using runtime::shared::CloseReason;
using runtime::shared::IncomingChannelClosed;
using runtime::shared::InOutSerializers;
using runtime::shared::InSerializers;
using runtime::shared::OutSerializers;
using runtime::shared::WsConnection;
using WsClient = client::WsFuncs;

std::string LineJson(const std::string& text) { return R"({"text":")" + text + R"(","type":"line"})"; }

// Runs a call to its end on the test thread; its failure, if any.
std::exception_ptr Outcome(std::function<Task<void>()> call) {
  return quill::runtime::RunBlocking([&]() -> Task<std::exception_ptr> {
    try {
      co_await call();
    } catch (...) {
      co_return std::current_exception();
    }
    co_return nullptr;
  });
}

// Takes every message of the channel until it ends; the end's cause is thrown.
Task<std::vector<std::string>> TakeAll(Channel<talk::Message> in) {
  std::vector<std::string> texts;
  for (;;) {
    auto next = co_await in.ReceiveCatching();
    if (next.IsClosed()) {
      if (next.Cause()) std::rethrow_exception(next.Cause());
      co_return texts;
    }
    texts.push_back(std::get<talk::Line>(next.Value()).text);
  }
}

class WsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& r = fixture.routing;
    server::WsFuncs::serverWebSocketOut(r, "/ws/two", OutSerializers<talk::Message>(), [](server::Call&, Channel<talk::Message> out) -> Task<void> {
      const std::vector<std::string> texts{"a", "b"};
      for (const auto& text : texts) {
        auto send = out.Send(talk::Line{text});
        co_await send;
      }
    });
    server::WsFuncs::serverWebSocketOut(r, "/ws/quiet", OutSerializers<talk::Message>(), [](server::Call&, Channel<talk::Message>) -> Task<void> {
      co_await quill::runtime::Delay(30s);
    });
    server::WsFuncs::serverWebSocketInOut(r, "/ws/echo", InOutSerializers<talk::Message, talk::Message>(),
                                          [](server::Call&, Channel<talk::Message> in, Channel<talk::Message> out) -> Task<void> {
                                            for (;;) {
                                              auto next = co_await in.ReceiveCatching();
                                              if (next.IsClosed()) break;
                                              co_await out.Send(next.Value());
                                            }
                                          });
    // Peer behaviour beyond the runner's: a close with a given code, a text that is no JSON.
    r.webSocket("/ws/close/{code}", [](server::Call& call, WsConnection& connection) -> Task<void> {
      const CloseReason reason{static_cast<uint16_t>(std::stoi(*call.parameter("code"))), "bye"};
      co_await connection.close(reason);
    });
    r.webSocket("/ws/garbage", [](server::Call&, WsConnection& connection) -> Task<void> {
      auto frame = runtime::shared::Frame::text("{oops");
      co_await connection.send(std::move(frame));
      co_await quill::runtime::Delay(5s);
    });
  }

  std::vector<app::logger::LogMessage> clientLines() { return logs.recorder->withTag("daemon-client-ws", Level::TRACE); }

  RecordedLogs logs;
  ServerFixture fixture;
};

TEST_F(WsClientTest, TwoWayHandlerSendsThreeThenReturns) {
  const auto socket = fixture.dir() / "peer.socket";
  std::vector<std::string> received;
  websocket::close_reason closing;
  {
    ScriptedWsServer peer(socket, [&](ScriptedWsServer::Stream& ws) { received = ScriptedWsServer::ReadAll(ws, &closing); });
    HttpClient http(socket);
    EXPECT_FALSE(Outcome([&]() -> Task<void> {
      co_await WsClient::clientWebSocketInOut(http, "ws://localhost/agent", InOutSerializers<talk::Message, talk::Message>(),
                                              [](Channel<talk::Message>, Channel<talk::Message> out) -> Task<void> {
                                                const std::vector<std::string> texts{"1", "2", "3"};
                                                for (const auto& text : texts) {
                                                  auto send = out.Send(talk::Line{text});
                                                  co_await send;
                                                }
                                              });
    }));
  }
  EXPECT_EQ(received, (std::vector<std::string>{LineJson("1"), LineJson("2"), LineJson("3")}));
  EXPECT_EQ(closing.code, 1000);
  EXPECT_EQ(closing.reason, "");
}

TEST_F(WsClientTest, ReceiveOnlyHandlerThatReturnsAtOnceClosesNormally) {
  const auto socket = fixture.dir() / "peer.socket";
  std::vector<std::string> received{"unset"};
  websocket::close_reason closing;
  {
    ScriptedWsServer peer(socket, [&](ScriptedWsServer::Stream& ws) { received = ScriptedWsServer::ReadAll(ws, &closing); });
    HttpClient http(socket);
    EXPECT_FALSE(Outcome([&]() -> Task<void> {
      co_await WsClient::clientWebSocketIn(http, "ws://localhost/agent", InSerializers<talk::Message>(),
                                           [](Channel<talk::Message>) -> Task<void> { co_return; });
    }));
  }
  EXPECT_TRUE(received.empty());
  EXPECT_EQ(closing.code, 1000);
}

TEST_F(WsClientTest, PeerThatClosesNormallyEndsTheReceiveLoop) {
  fixture.start();
  HttpClient http(fixture.socket());
  std::vector<std::string> taken;
  EXPECT_FALSE(Outcome([&]() -> Task<void> {
    co_await WsClient::clientWebSocketIn(http, "ws://localhost/ws/two", InSerializers<talk::Message>(),
                                         [&](Channel<talk::Message> in) -> Task<void> { taken = co_await TakeAll(in); });
  }));
  EXPECT_EQ(taken, (std::vector<std::string>{"a", "b"}));
  const auto lines = clientLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().message, "ws://localhost/ws/two incoming done");
}

TEST_F(WsClientTest, TwoWayMessagesKeepTheirOrder) {
  fixture.start();
  HttpClient http(fixture.socket());
  std::vector<std::string> echoed;
  EXPECT_FALSE(Outcome([&]() -> Task<void> {
    co_await WsClient::clientWebSocketInOut(http, "/ws/echo", InOutSerializers<talk::Message, talk::Message>(),
                                            [&](Channel<talk::Message> in, Channel<talk::Message> out) -> Task<void> {
                                              for (int i = 0; i < 50; ++i) {
                                                auto send = out.Send(talk::Line{std::to_string(i)});
                                                co_await send;
                                                auto next = co_await in.Receive();
                                                echoed.push_back(std::get<talk::Line>(next).text);
                                              }
                                            });
  }));
  ASSERT_EQ(echoed.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(echoed[i], std::to_string(i));
}

TEST_F(WsClientTest, CloseCodesDecideWhetherToTryAgain) {
  fixture.start();
  HttpClient http(fixture.socket());
  struct Case {
    uint16_t code;
    bool retryable;
  };
  for (const auto& c : {Case{1012, true}, Case{1001, true}, Case{1013, true}, Case{1008, false}, Case{1011, false}}) {
    SCOPED_TRACE(c.code);
    const auto failure = Outcome([&]() -> Task<void> {
      co_await WsClient::clientWebSocketIn(http, "/ws/close/" + std::to_string(c.code), InSerializers<talk::Message>(),
                                           [](Channel<talk::Message> in) -> Task<void> { co_await TakeAll(in); });
    });
    const auto* closed = quill::util::FindCause<IncomingChannelClosed>(failure);
    ASSERT_NE(closed, nullptr);
    try {
      std::rethrow_exception(failure);
    } catch (const IncomingChannelClosed& e) {
      ASSERT_TRUE(e.reason());
      EXPECT_EQ(e.reason()->code, c.code);
      EXPECT_EQ(e.reason()->message, "bye");
    } catch (...) {
      ADD_FAILURE() << "the call did not fail with the IncomingChannelClosed itself";
    }
    EXPECT_EQ(WsClient::isRetryableWebSocketFailure(failure), c.retryable);
  }
}

TEST_F(WsClientTest, ConnectionDroppedWithoutCloseFrameIsRetryable) {
  const auto socket = fixture.dir() / "peer.socket";
  {
    ScriptedWsServer peer(socket, [](ScriptedWsServer::Stream& ws) { ws.next_layer().close(); });
    HttpClient http(socket);
    const auto failure = Outcome([&]() -> Task<void> {
      co_await WsClient::clientWebSocketIn(http, "/agent", InSerializers<talk::Message>(), [&](Channel<talk::Message> in) -> Task<void> {
        for (;;) co_await in.Receive();
      });
    });
    try {
      std::rethrow_exception(failure);
    } catch (const IncomingChannelClosed& e) {
      ASSERT_TRUE(e.reason());
      EXPECT_EQ(e.reason()->code, 1006);
    } catch (...) {
      ADD_FAILURE() << "not an IncomingChannelClosed";
    }
    EXPECT_TRUE(WsClient::isRetryableWebSocketFailure(failure));
  }
}

TEST_F(WsClientTest, NoServerIsAConnectionFailureAndNothingIsLogged) {
  HttpClient http(fixture.dir() / "nobody.socket");
  const auto failure = Outcome([&]() -> Task<void> {
    co_await WsClient::clientWebSocketIn(http, "/agent", InSerializers<talk::Message>(), [](Channel<talk::Message>) -> Task<void> { co_return; });
  });
  EXPECT_NE(quill::util::FindCause<runtime::shared::SocketException>(failure), nullptr);
  EXPECT_TRUE(WsClient::isRetryableWebSocketFailure(failure));
  EXPECT_TRUE(clientLines().empty());
}

TEST_F(WsClientTest, RefusedUpgradeIsNotRetryable) {
  fixture.start();
  HttpClient http(fixture.socket());
  const auto failure = Outcome([&]() -> Task<void> {
    co_await WsClient::clientWebSocketIn(http, "/ws/nowhere", InSerializers<talk::Message>(), [](Channel<talk::Message>) -> Task<void> { co_return; });
  });
  const auto* refused = quill::util::FindCause<client::WebSocketHandshakeException>(failure);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->status(), 404);
  EXPECT_FALSE(WsClient::isRetryableWebSocketFailure(failure));
}

TEST_F(WsClientTest, HandlerFailureIsTheCallsFailureAndTheConnectionStillClosesNormally) {
  const auto socket = fixture.dir() / "peer.socket";
  websocket::close_reason closing;
  std::exception_ptr failure;
  {
    ScriptedWsServer peer(socket, [&](ScriptedWsServer::Stream& ws) { ScriptedWsServer::ReadAll(ws, &closing); });
    HttpClient http(socket);
    failure = Outcome([&]() -> Task<void> {
      co_await WsClient::clientWebSocketInOut(http, "/agent", InOutSerializers<talk::Message, talk::Message>(),
                                              [](Channel<talk::Message>, Channel<talk::Message>) -> Task<void> {
                                                throw quill::util::IllegalStateException("boom");
                                                co_return;
                                              });
    });
  }
  try {
    std::rethrow_exception(failure);
  } catch (const quill::util::IllegalStateException& e) {
    EXPECT_STREQ(e.what(), "boom");
  } catch (...) {
    ADD_FAILURE() << "not the handler's failure";
  }
  EXPECT_EQ(closing.code, 1000);
}

TEST_F(WsClientTest, UndecodableMessageFailsTheCall) {
  fixture.start();
  HttpClient http(fixture.socket());
  const auto failure = Outcome([&]() -> Task<void> {
    co_await WsClient::clientWebSocketIn(http, "/ws/garbage", InSerializers<talk::Message>(),
                                         [](Channel<talk::Message> in) -> Task<void> { co_await TakeAll(in); });
  });
  EXPECT_NE(quill::util::FindCause<runtime::shared::JsonDecodingException>(failure), nullptr);
  EXPECT_FALSE(quill::runtime::IsCancellation(failure));
}

TEST_F(WsClientTest, CallerThatCancelsEndsTheCallQuietly) {
  fixture.start();
  HttpClient http(fixture.socket());
  Flag waiting;
  auto scope = quill::runtime::MakeScope(quill::runtime::Context(quill::runtime::dispatchers::Default()));
  auto job = scope.Launch([&]() -> Task<void> {
    co_await WsClient::clientWebSocketIn(http, "/ws/quiet", InSerializers<talk::Message>(), [&](Channel<talk::Message> in) -> Task<void> {
      waiting.set();
      co_await TakeAll(in);
    });
  });
  ASSERT_TRUE(waiting.await());
  job->Cancel("caller gone");
  quill::runtime::RunBlocking([job]() -> Task<void> { co_await quill::runtime::Join(job); });
  EXPECT_TRUE(quill::runtime::IsCancellation(job->CompletionCause()));
  EXPECT_EQ(quill::util::FindCause<IncomingChannelClosed>(job->CompletionCause()), nullptr);
  EXPECT_TRUE(clientLines().empty());
}

TEST_F(WsClientTest, PeerThatLeavesPingsUnansweredFailsTheCallWithPingTimeout) {
  const auto socket = fixture.dir() / "peer.socket";
  std::exception_ptr failure;
  {
    // The peer reads nothing until the call has failed, so it answers no ping.
    Flag failed;
    ScriptedWsServer peer(socket, [&failed](ScriptedWsServer::Stream&) { failed.await(); });
    HttpClient http(socket, HttpClientSettings{.headers = {}, .pingPeriod = 50ms, .pongTimeout = 200ms});
    failure = Outcome([&]() -> Task<void> {
      co_await WsClient::clientWebSocketIn(http, "/agent", InSerializers<talk::Message>(),
                                           [](Channel<talk::Message> in) -> Task<void> { co_await TakeAll(in); });
    });
    failed.set();
  }
  try {
    std::rethrow_exception(failure);
  } catch (const runtime::shared::IOException& e) {
    EXPECT_STREQ(e.what(), "Ping timeout");
  } catch (...) {
    ADD_FAILURE() << "not the time-out";
  }
  EXPECT_TRUE(WsClient::isRetryableWebSocketFailure(failure));
}

}  // namespace
