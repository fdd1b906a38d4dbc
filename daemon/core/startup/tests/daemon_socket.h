#pragma once
// Clients of a running daemon's local API for the process tests: a WebSocket on the daemon's Unix
// socket whose reads give up after a limit (a message that never comes fails the test instead of
// hanging it), and the connection settings of a loopback sshd that refuses the offered key.

#include "daemon/core/startup/tests/daemon_process.h"
#include "daemon/openssh/testing/loopback_ssh.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace app::daemon::testing {

class DaemonWebSocket {
 public:
  DaemonWebSocket(const fs::path& socket, const std::string& target, std::chrono::seconds readLimit = std::chrono::seconds(60))
      : limit_(readLimit), ws_(io_) {
    ws_.next_layer().connect(boost::asio::local::stream_protocol::endpoint(socket.string()));
    ws_.handshake("localhost", target);
  }
  // The next message; none when the daemon closed the socket.
  std::optional<nlohmann::json> read() {
    boost::beast::flat_buffer buffer;
    std::optional<boost::beast::error_code> result;
    ws_.async_read(buffer, [&](boost::beast::error_code error, size_t) { result = error; });
    io_.restart();
    io_.run_for(limit_);
    if (!result) {
      ws_.next_layer().cancel();
      io_.restart();
      io_.run();
      throw boost::beast::system_error(boost::asio::error::timed_out);
    }
    if (*result == boost::beast::websocket::error::closed) return std::nullopt;
    if (*result) throw boost::beast::system_error(*result);
    return nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()));
  }
  // The message tags ("type") up to and including the first whose tag is `last`.
  std::vector<std::string> tagsUntil(const std::string& last) {
    std::vector<std::string> tags;
    while (true) {
      const auto message = read();
      if (!message) throw std::runtime_error("closed before '" + last + "'");
      tags.push_back(message->value("type", "?"));
      if (tags.back() == last) return tags;
    }
  }
  void send(const nlohmann::json& message) { ws_.write(boost::asio::buffer(message.dump())); }
  int closeCode() const { return ws_.reason().code; }
  std::string closeReason() const { return std::string(ws_.reason().reason.c_str()); }

 private:
  std::chrono::seconds limit_;
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::local::stream_protocol::socket> ws_;
};

// The /ssh/connect body for the loopback sshd offering a key it refuses and no other way in.
inline nlohmann::json refusedKeyConnectRequest(const app::daemon::openssh::testing::LoopbackSshd& sshd) {
  using app::daemon::openssh::testing::LoopbackSshd;
  const auto config = sshd.writeClientConfig("refused", {sshd.knownHostsLine()},
                                             {"IdentitiesOnly yes", "PasswordAuthentication no", "KbdInteractiveAuthentication no"});
  const nlohmann::json info = {{"host", "127.0.0.1"},
                               {"environment", nlohmann::json::object()},
                               {"userName", LoopbackSshd::currentUser()},
                               {"port", sshd.port()},
                               {"privateKeyPaths", {sshd.unknownKey().privateKey.string()}},
                               {"sshConfigPath", config.string()},
                               {"shouldUseSystemSshAgent", false},
                               {"shouldAskForPassword", false}};
  return {{"connectionInfo", info}, {"openSshConfig", nlohmann::json::object()}};
}

}  // namespace app::daemon::testing
