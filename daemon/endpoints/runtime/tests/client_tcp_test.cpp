// The client's TCP roads: straight to a loopback peer, and through a SOCKS5 proxy that is given the
// host name unresolved; REST exchanges and WebSocket frames alike.
#include "daemon/endpoints/runtime/client/http_client.h"
#include "daemon/endpoints/runtime/shared/failures.h"
#include "kernel/runtime/runtime.h"
#include "tcp_peers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace runtime = app::daemon::endpoints::runtime;
using runtime::client::HttpClient;
using runtime::client::SocksProxy;
using runtime::client::TcpPeer;
using quill::runtime::Task;
namespace http = boost::beast::http;

std::string Get(HttpClient& client, const std::string& url) {
  return quill::runtime::RunBlocking([&]() -> Task<std::string> {
    auto response = co_await client.send(client.request(http::verb::get, url));
    co_return response.body();
  });
}

std::string EchoOverWebSocket(HttpClient& client, const std::string& text) {
  return quill::runtime::RunBlocking([&]() -> Task<std::string> {
    auto connection = co_await client.webSocket("ws://agent/echo");
    std::string echoed;
    auto body = [&]() -> Task<void> {
      auto frame = runtime::shared::Frame::text(text);
      co_await connection->send(std::move(frame));
      auto back = co_await connection->incoming().Receive();
      echoed = back.data;
    };
    // Named first: GCC 12 mishandles temporaries built inside a co_await expression.
    std::function<Task<void>()> block = body;
    std::optional<runtime::shared::CloseReason> finalClose = runtime::shared::CloseReason{1000, ""};
    co_await connection->run(block, finalClose);
    co_return echoed;
  });
}

TEST(TcpClient, ReachesALoopbackPeerDirectly) {
  tcp_peers::LoopbackHttpPeer peer;
  HttpClient client(TcpPeer{"127.0.0.1", peer.port()}, std::nullopt);
  EXPECT_EQ(Get(client, "http://127.0.0.1/status"), "ok /status");
  EXPECT_EQ(Get(client, "/tools"), "ok /tools");  // the kept-alive connection serves the next request
  EXPECT_EQ(EchoOverWebSocket(client, "hello"), "hello");
  EXPECT_EQ(peer.hosts().front(), "127.0.0.1:" + std::to_string(peer.port()));
}

TEST(TcpClient, GoesThroughSocks5WithTheHostNameUnresolved) {
  tcp_peers::LoopbackHttpPeer peer;
  tcp_peers::LoopbackSocksProxy proxy(peer.port());
  // The name resolves nowhere: only the proxy may see it.
  HttpClient client(TcpPeer{"agent.host.invalid", 7070}, SocksProxy{"127.0.0.1", proxy.port()});
  EXPECT_EQ(Get(client, "/status"), "ok /status");
  EXPECT_EQ(EchoOverWebSocket(client, "through the tunnel"), "through the tunnel");
  const auto connects = proxy.connects();
  ASSERT_FALSE(connects.empty());
  EXPECT_EQ(connects.front().addressType, 3);  // a domain name, not an address
  EXPECT_EQ(connects.front().host, "agent.host.invalid");
  EXPECT_EQ(connects.front().port, 7070);
  EXPECT_EQ(peer.hosts().front(), "agent.host.invalid:7070");
}

TEST(TcpClient, FailuresAreSocketFailures) {
  tcp_peers::LoopbackHttpPeer peer;
  tcp_peers::LoopbackSocksProxy refusing(peer.port(), 5);
  HttpClient refused(TcpPeer{"agent", 7070}, SocksProxy{"127.0.0.1", refusing.port()});
  try {
    Get(refused, "/status");
    FAIL();
  } catch (const runtime::shared::SocketException& e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("SOCKS5 proxy refused the connection to agent:7070: code 5"));
  }
  uint16_t closedPort;
  {
    tcp_peers::LoopbackHttpPeer gone;
    closedPort = gone.port();
  }
  HttpClient nobody(TcpPeer{"127.0.0.1", closedPort}, std::nullopt);
  EXPECT_THROW(Get(nobody, "/status"), runtime::shared::SocketException);
}

// A loopback listener that never accepts. Full, its accept queue holds one connection, which this class
// makes itself, so the kernel drops every further SYN and a connect to it never completes; otherwise the
// kernel completes connections for it, and they are never read or answered.
class StillListener {
 public:
  explicit StillListener(bool full) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, full ? 0 : 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::system_error(errno, std::generic_category(), "still listener");
    }
    port_ = ntohs(address.sin_port);
    if (!full) return;
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      throw std::system_error(errno, std::generic_category(), "filling the accept queue");
    }
    pollfd queued{listener_, POLLIN, 0};  // the filler is in the queue once the listener reads as ready
    while (::poll(&queued, 1, -1) < 0 && errno == EINTR) {
    }
  }
  ~StillListener() {
    ::close(filler_);
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  int listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  uint16_t port_ = 0;
};

TEST(TcpClient, AConnectionThatIsNeverMadeFailsByTheConnectTimeOut) {
  StillListener full(true);
  StillListener silent(false);
  tcp_peers::LoopbackHttpPeer peer;
  tcp_peers::LoopbackSocksProxy proxy(peer.port());
  runtime::client::HttpClientSettings settings;
  settings.connectTimeout = std::chrono::milliseconds(200);
  const struct {
    const char* name;
    TcpPeer peer;
    std::optional<SocksProxy> proxy;
    const char* failure;
  } cases[] = {
      {"a peer whose SYNs are dropped", TcpPeer{"127.0.0.1", full.port()}, std::nullopt,
       "Cannot connect to 127.0.0.1:{full}: connect timed out after 200 ms"},
      {"a proxy whose SYNs are dropped", TcpPeer{"agent", 7070}, SocksProxy{"127.0.0.1", full.port()},
       "Cannot connect to 127.0.0.1:{full}: connect timed out after 200 ms"},
      {"a proxy that never answers", TcpPeer{"agent", 7070}, SocksProxy{"127.0.0.1", silent.port()},
       "Cannot connect to agent:7070 through the SOCKS5 proxy: connect timed out after 200 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected = c.failure;
    if (const auto at = expected.find("{full}"); at != std::string::npos) expected.replace(at, 6, std::to_string(full.port()));
    HttpClient client(c.peer, c.proxy, settings);
    try {
      Get(client, "/status");
      ADD_FAILURE() << "connected";
    } catch (const runtime::shared::SocketException& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
    try {
      EchoOverWebSocket(client, "never");
      ADD_FAILURE() << "connected";
    } catch (const runtime::shared::SocketException& e) {
      EXPECT_EQ(std::string(e.what()), expected);
    }
  }
  // The limit does not cut a connection that is made in time.
  HttpClient quick(TcpPeer{"agent", 7070}, SocksProxy{"127.0.0.1", proxy.port()}, settings);
  EXPECT_EQ(Get(quick, "/status"), "ok /status");
}

}  // namespace
