#include "daemon/endpoints/runtime/server/parameters.h"
#include "daemon/endpoints/runtime/server/ws_routes.h"
#include "server_fixture.h"
#include "test_flag.h"
#include "ws_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace chat {

struct Line {
  static constexpr std::string_view kTag = "line";
  std::string text;
  bool operator==(const Line&) const = default;
};
QUILL_RECORD(Line, text)

using Message = std::variant<Line, app::daemon::endpoints::runtime::shared::Unknown>;

}  // namespace chat

namespace {

using namespace endpoints_test;
namespace runtime = app::daemon::endpoints::runtime;
namespace server = runtime::server;
using app::logger::Level;
using runtime::shared::InOutSerializers;
using runtime::shared::InSerializers;
using runtime::shared::OutSerializers;
using server::Call;
using server::Channel;
using server::WsFuncs;

class WsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& r = fixture.routing;
    r.install([this](Call& call) {
      std::lock_guard lock(takenMutex);
      seenByPlugin.push_back(call.path());
    });
    auto three = [](Call&, Channel<chat::Message> out) -> Task<void> {
      const std::vector<std::string> texts{"a", "b", "c"};  // not an initializer list: its array would not live in the frame
      for (const auto& text : texts) {
        auto send = out.Send(chat::Line{text});
        co_await send;
      }
    };
    // Installed twice, as the daemon does with some areas: the second time changes nothing.
    WsFuncs::serverWebSocketOut(r, "/ws/three", OutSerializers<chat::Message>(), three);
    WsFuncs::serverWebSocketOut(r, "/ws/three", OutSerializers<chat::Message>(), three);
    WsFuncs::serverWebSocketOut(r, "/ws/many-then-failure", OutSerializers<chat::Message>(), [](Call&, Channel<chat::Message> out) -> Task<void> {
      for (int i = 0; i < 100; ++i) {
        auto send = out.Send(chat::Line{std::to_string(i)});
        co_await send;
      }
      throw quill::util::IllegalStateException("after a hundred");
    });
    WsFuncs::serverWebSocketOut(r, "/ws/waiting", OutSerializers<chat::Message>(), [this](Call&, Channel<chat::Message>) -> Task<void> {
      try {
        co_await quill::runtime::Delay(30s);
      } catch (const quill::runtime::CancellationException& e) {
        handlerCancellation = e.what();
        handlerCancelled.set();
        throw;
      }
    });
    WsFuncs::serverWebSocketInOut(r, "/ws/echo", InOutSerializers<chat::Message, chat::Message>(),
                                  [this](Call&, Channel<chat::Message> in, Channel<chat::Message> out) -> Task<void> {
                                    try {
                                      for (;;) {
                                        auto next = co_await in.ReceiveCatching();
                                        if (next.IsClosed()) {
                                          if (next.Cause()) std::rethrow_exception(next.Cause());
                                          break;
                                        }
                                        {
                                          std::lock_guard lock(takenMutex);
                                          taken.push_back(quill::records::ValueText(next.Value()));
                                        }
                                        co_await out.Send(next.Value());
                                      }
                                    } catch (const quill::runtime::CancellationException& e) {
                                      handlerCancellation = e.what();
                                      handlerCancelled.set();
                                      throw;
                                    }
                                  });
    WsFuncs::serverWebSocketIn(r, "/ws/param", InSerializers<chat::Message>(), [](Call& call, Channel<chat::Message>) -> Task<void> {
      server::RequiredParameterFuncs::requiredParameter(call, "workspaceId");
      co_return;
    });
    WsFuncs::serverWebSocketIn(r, "/ws/long-failure", InSerializers<chat::Message>(), [](Call&, Channel<chat::Message>) -> Task<void> {
      std::string message;
      for (int i = 0; i < 200; ++i) message += "é";
      throw quill::util::IllegalStateException(message);
      co_return;
    });
  }

  // No runner logged an error: once the server has stopped, every connection's runner has ended.
  void expectNoRunnerError() {
    fixture.stop();
    EXPECT_TRUE(logs.recorder->withTag("daemon-server-ws", Level::ERROR).empty());
  }

  bool waitCancelled() { return handlerCancelled.await(); }

  RecordedLogs logs;
  Flag handlerCancelled;
  std::string handlerCancellation;  // written before handlerCancelled is set
  std::mutex takenMutex;
  std::vector<std::string> taken;  // text forms of the messages the echo handler took
  std::vector<std::string> seenByPlugin;  // paths of the calls the plugin saw
  // Last, so that it stops the server before the state its routes use goes away.
  ServerFixture fixture;
};

TEST_F(WsServer, HandlerMessagesArriveInOrderThenNormalClose) {
  fixture.start();
  WsPeer peer(fixture.socket(), "/ws/three");
  EXPECT_EQ(peer.readAll(), (std::vector<std::string>{R"({"text":"a","type":"line"})", R"({"text":"b","type":"line"})",
                                                      R"({"text":"c","type":"line"})"}));
  ASSERT_TRUE(peer.closedByPeer()) << peer.error().message();
  EXPECT_EQ(peer.closeReason().code, 1000);
  EXPECT_EQ(peer.closeReason().reason, "");
  expectNoRunnerError();
  std::lock_guard lock(takenMutex);
  EXPECT_EQ(seenByPlugin, std::vector<std::string>{"/ws/three"});  // the upgrade went through the plugins
}

TEST_F(WsServer, FrameOnARouteWithoutIncomingIsRefusedWith1003) {
  fixture.start();
  for (const bool binary : {false, true}) {
    SCOPED_TRACE(binary);
    handlerCancelled.reset();
    WsPeer peer(fixture.socket(), "/ws/waiting");
    if (binary) {
      peer.sendBinary("abc");
    } else {
      peer.sendText(R"({"text":"x","type":"line"})");
    }
    EXPECT_TRUE(peer.readAll().empty());
    ASSERT_TRUE(peer.closedByPeer()) << peer.error().message();
    EXPECT_EQ(peer.closeReason().code, 1003);
    EXPECT_EQ(peer.closeReason().reason, binary ? "Unexpected incoming frame BINARY" : "Unexpected incoming frame TEXT");
    ASSERT_TRUE(waitCancelled());
    EXPECT_EQ(handlerCancellation, "/ws/waiting client disconnected");
  }
  expectNoRunnerError();
}

TEST_F(WsServer, EchoKeepsOrderAndClientCloseCancelsQuietly) {
  fixture.start();
  WsPeer peer(fixture.socket(), "/ws/echo");
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) {
    sent.push_back(R"({"text":")" + std::to_string(i) + R"(","type":"line"})");
    peer.sendText(sent.back());
  }
  for (const auto& expected : sent) EXPECT_EQ(peer.read(), expected);
  peer.close(1000);
  EXPECT_FALSE(peer.read());
  expectNoRunnerError();
}

TEST_F(WsServer, ClientThatDropsEndsTheHandlerByCancellation) {
  fixture.start();
  {
    WsPeer peer(fixture.socket(), "/ws/echo");
    peer.sendText(R"({"text":"1","type":"line"})");
    EXPECT_EQ(peer.read(), R"({"text":"1","type":"line"})");
    peer.drop();
  }
  ASSERT_TRUE(waitCancelled());
  // Whichever comes first: the closed channel's cause, or the runner's cancellation of the handler.
  EXPECT_TRUE(handlerCancellation == "Incoming channel closed with reason: CloseReason(reason=1006, message=)" ||
              handlerCancellation == "/ws/echo client disconnected")
      << handlerCancellation;
  expectNoRunnerError();
}

TEST_F(WsServer, FailuresCloseWith1011AndAreLoggedOnce) {
  fixture.start();
  struct Case {
    const char* what;
    std::string target;
    std::function<void(WsPeer&)> act;
    std::vector<std::string> messages;
    std::string reason;  // exact; "..." prefix: a prefix
    std::vector<std::string> taken = {};  // what the handler took before the failure
  };
  const Case cases[] = {
      {"binary frame", "/ws/echo", [](WsPeer& p) { p.sendBinary("abc"); }, {},
       "IllegalStateException: Incoming frame is not supported: Frame BINARY (fin=true, buffer len = 3)"},
      {"malformed after two good", "/ws/echo",
       [](WsPeer& p) {
         p.sendText(R"({"text":"1","type":"line"})");
         p.sendText(R"({"text":"2","type":"line"})");
         p.sendText(R"({"text":)");
       },
       {R"({"text":"1","type":"line"})", R"({"text":"2","type":"line"})"},
       "...JsonDecodingException: Invalid JSON", {"Line(text=1)", "Line(text=2)"}},
      {"unknown cannot be sent", "/ws/echo", [](WsPeer& p) { p.sendText(R"({"type":"other"})"); }, {},
       "IllegalStateException: Cannot serialize Unknown", {R"(Unknown(json={"type":"other"}))"}},
      {"missing parameter", "/ws/param", [](WsPeer&) {}, {}, "IllegalArgumentException: Parameter 'workspaceId' is required"},
  };
  size_t logged = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(takenMutex);
      taken.clear();
    }
    WsPeer peer(fixture.socket(), c.target);
    c.act(peer);
    const auto received = peer.readAll();
    // Messages decoded before a failure reach the handler; its echoes may be dropped with the
    // outgoing frames still queued when the failure cancels the connection.
    ASSERT_LE(received.size(), c.messages.size());
    for (size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i], c.messages[i]);
    ASSERT_TRUE(peer.closedByPeer()) << peer.error().message();
    EXPECT_EQ(peer.closeReason().code, 1011);
    const std::string reason(peer.closeReason().reason.c_str());
    if (c.reason.rfind("...", 0) == 0) {
      EXPECT_EQ(reason.rfind(c.reason.substr(3), 0), 0u) << reason;
    } else {
      EXPECT_EQ(reason, c.reason);
    }
    {
      std::lock_guard lock(takenMutex);
      EXPECT_EQ(taken, c.taken);
    }
    ++logged;
    const auto errors = logs.recorder->waitFor("daemon-server-ws", Level::ERROR, logged);
    ASSERT_EQ(errors.size(), logged);
    // A LoggedError without a message of its own, carrying the failure.
    const auto& entry = errors.back();
    EXPECT_FALSE(entry.message.has_value());
    const auto* wrapped = quill::util::FindCause<app::logger::LoggedError>(entry.cause);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_FALSE(wrapped->sanitized());
    EXPECT_FALSE(wrapped->message().has_value());
  }
}

// The failure follows the handler's sends at once, while some of its frames are still queued.
TEST_F(WsServer, WhatAFailingHandlerSentArrivesBeforeThe1011Close) {
  fixture.start();
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) expected.push_back(R"({"text":")" + std::to_string(i) + R"(","type":"line"})");
  WsPeer peer(fixture.socket(), "/ws/many-then-failure");
  EXPECT_EQ(peer.readAll(), expected);
  ASSERT_TRUE(peer.closedByPeer()) << peer.error().message();
  EXPECT_EQ(peer.closeReason().code, 1011);
  EXPECT_EQ(std::string(peer.closeReason().reason.c_str()), "IllegalStateException: after a hundred");
}

TEST_F(WsServer, LongFailureMessageIsCutOnACharacterBoundary) {
  fixture.start();
  WsPeer peer(fixture.socket(), "/ws/long-failure");
  EXPECT_TRUE(peer.readAll().empty());
  ASSERT_TRUE(peer.closedByPeer());
  const std::string reason(peer.closeReason().reason.c_str());
  EXPECT_EQ(peer.closeReason().code, 1011);
  // "IllegalStateException: " is 23 bytes; 50 two-byte letters fill the remaining 100.
  EXPECT_EQ(reason.size(), 123u);
  EXPECT_EQ(reason.substr(0, 23), "IllegalStateException: ");
  EXPECT_EQ(reason.substr(23, 2), "é");
}

TEST_F(WsServer, PeerThatLeavesPingsUnansweredIsDropped) {
  fixture.start(server::WebSocketSettings{.pingPeriod = 50ms, .pongTimeout = 200ms});
  WsPeer peer(fixture.socket(), "/ws/echo", 3000ms);
  // The peer reads nothing, so it answers no ping.
  const auto errors = logs.recorder->waitFor("daemon-server-ws", Level::ERROR, 1);
  ASSERT_EQ(errors.size(), 1u);
  const auto* timeout = quill::util::FindCause<quill::util::IOException>(errors[0].cause);
  ASSERT_NE(timeout, nullptr);
  EXPECT_STREQ(timeout->what(), "Ping timeout");
  EXPECT_TRUE(peer.readAll().empty());
  EXPECT_TRUE(peer.error());  // the connection is gone
}

TEST_F(WsServer, StoppingTheServerLogsNothingForOpenConnections) {
  fixture.start();
  WsPeer peer(fixture.socket(), "/ws/echo");
  peer.sendText(R"({"text":"1","type":"line"})");
  EXPECT_EQ(peer.read(), R"({"text":"1","type":"line"})");
  fixture.stop();
  EXPECT_FALSE(peer.read());
  expectNoRunnerError();
}

}  // namespace
