#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (plain or TLS) for client tests. Each request is recorded and
// answered by the handler; replies can be delayed or never sent. Stops when destroyed.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "applib/http/http_client.h"

namespace app::daemon::network::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct RecordedRequest {
  std::string method;
  std::string target;
  Headers headers{};
  std::string body{};
  std::optional<std::string> header(std::string_view name) const { return findHeader(headers, name); }
};

struct Reply {
  int status = 200;
  Headers headers{};
  std::string body{};
  std::chrono::milliseconds delay{0};
  bool hang = false;  // accept the request, never answer
  // Raw answers: only the first `partial` bytes of the body (announced whole) and then the connection
  // closed, or held open without more data when `stallAfterPart`; `noContentLength` announces no
  // length and closes after the body.
  std::optional<size_t> partial{};
  bool stallAfterPart = false;
  bool noContentLength = false;
};

class TestServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&, size_t index)>;

  explicit TestServer(Handler handler, asio::ssl::context* tls = nullptr);
  ~TestServer();

  int port() const;
  std::string url(const std::string& path) const;
  std::vector<RecordedRequest> requests() const;

 private:
  asio::awaitable<void> accept();
  asio::awaitable<void> tlsSession(asio::ip::tcp::socket socket);
  asio::awaitable<void> session(asio::ip::tcp::socket socket);
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream);
  template <class Stream>
  asio::awaitable<void> writeRaw(Stream& stream, const Reply& reply);

  Handler handler_;
  asio::ssl::context* tls_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace app::daemon::network::testing
