// The /ombrix area through a running daemon on its Unix socket, for what needs no package repository:
// bodies and versions refused with 400 before any lookup, unknown connection handles, termination of an
// unknown session, and the status stream of an unknown session closed with 1011.

#include "daemon/core/startup/tests/daemon_process.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace app::daemon::testing {
namespace {

using nlohmann::json;
namespace beast = boost::beast;
namespace local = boost::asio::local;

json deployBody(const std::string& handle, const std::string& version) {
  return {{"connectionHandle", handle},
          {"ombrixVersion", version},
          {"ombrixConfig", {{"noShutdownOnDisconnect", false}, {"selfDeleteOnExit", false}, {"listeningAddress", "127.0.0.1"}}}};
}

class OmbrixArea : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_AS_ROOT();
    daemon_ = std::make_unique<DaemonProcess>(home_, home_.environment(), "daemon");
    ASSERT_TRUE(eventually([&] { return curl(socket(), "GET", "/status").status == 200; })) << daemon_->standardError();
  }
  void TearDown() override {
    if (daemon_) {
      curl(socket(), "POST", "/internal/shutdown", R"({"reason":"test"})");
      daemon_->waitForExit();
    }
  }
  fs::path socket() const { return home_.expectedSocket(); }

  TempHome home_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(OmbrixArea, DeployRefusesBadBodiesVersionsAndHandles) {
  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  const std::vector<Case> table = {
      {"not json", 400, ""},
      {R"({"connectionHandle":"h","ombrixVersion":"1.0"})", 400, "ombrixConfig"},
      {deployBody("no-such-handle", "../../etc").dump(), 400, "Invalid Ombrix version"},
      {deployBody("no-such-handle", "1.0 ; rm -rf").dump(), 400, "Invalid Ombrix version"},
      {deployBody("no-such-handle", std::string(129, '1')).dump(), 400, "Invalid Ombrix version"},
      {deployBody("no-such-handle", "1.0").dump(), 400, "Connection not found: no-such-handle"},
  };
  for (const auto& c : table) {
    const auto answer = curl(socket(), "POST", "/ombrix/deploy", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body << " " << answer.body;
    EXPECT_NE(answer.body.find(c.text), std::string::npos) << c.body << " " << answer.body;
  }
}

TEST_F(OmbrixArea, UnknownSessions) {
  const auto terminated = curl(socket(), "POST", "/ombrix/terminateSession", R"({"sessionId":"no-such-session"})");
  EXPECT_EQ(terminated.status, 200);
  EXPECT_EQ(json::parse(terminated.body), json({{"success", false}}));
  EXPECT_EQ(curl(socket(), "POST", "/ombrix/terminateSession", "{}").status, 400);

  boost::asio::io_context io;
  beast::websocket::stream<local::stream_protocol::socket> ws(io);
  ws.next_layer().connect(local::stream_protocol::endpoint(socket().string()));
  ws.handshake("localhost", "/ombrix/status/no-such-session");
  beast::flat_buffer buffer;
  beast::error_code error;
  ws.read(buffer, error);
  EXPECT_EQ(error, beast::websocket::error::closed);
  EXPECT_EQ(ws.reason().code, 1011);
  EXPECT_NE(std::string(ws.reason().reason.c_str()).find("Ombrix deployment tracker not found for session: no-such-session"), std::string::npos);
}

}  // namespace
}  // namespace app::daemon::testing
