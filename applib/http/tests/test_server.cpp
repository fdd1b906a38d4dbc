// The test HTTP server's work, compiled once for the test programs that use it.

#include "applib/http/tests/test_server.h"

namespace app::daemon::network::testing {

TestServer::TestServer(Handler handler, asio::ssl::context* tls)
    : handler_(std::move(handler)), tls_(tls), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
  asio::co_spawn(io_, accept(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}
TestServer::~TestServer() {
  io_.stop();
  thread_.join();
}

int TestServer::port() const { return acceptor_.local_endpoint().port(); }
std::string TestServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
}
std::vector<RecordedRequest> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

asio::awaitable<void> TestServer::accept() {
  for (;;) {
    auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
    if (tls_) {
      asio::co_spawn(io_, tlsSession(std::move(socket)), asio::detached);
    } else {
      asio::co_spawn(io_, session(std::move(socket)), asio::detached);
    }
  }
}

asio::awaitable<void> TestServer::tlsSession(asio::ip::tcp::socket socket) {
  asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), *tls_);
  try {
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  } catch (const std::exception&) {
    co_return;  // a client that does not trust us
  }
  co_await serve(stream);
}

asio::awaitable<void> TestServer::session(asio::ip::tcp::socket socket) { co_await serve(socket); }

template <class Stream>
asio::awaitable<void> TestServer::serve(Stream& stream) {
  beast::flat_buffer buffer;
  try {
    for (;;) {
      http::request<http::string_body> request;
      co_await http::async_read(stream, buffer, request, asio::use_awaitable);
      RecordedRequest recorded{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
      for (const auto& field : request) recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      size_t index;
      {
        std::lock_guard lock(mutex_);
        index = requests_.size();
        requests_.push_back(recorded);
      }
      const Reply reply = handler_(recorded, index);
      if (reply.hang || reply.delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(reply.hang ? std::chrono::milliseconds(std::chrono::hours(1)) : reply.delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (reply.partial || reply.noContentLength) {
        co_await writeRaw(stream, reply);
        break;
      }
      http::response<http::string_body> response(static_cast<http::status>(reply.status), 11);
      for (const auto& [name, value] : reply.headers) response.set(name, value);
      response.body() = reply.body;
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      co_await http::async_write(stream, response, asio::use_awaitable);
      if (!request.keep_alive()) break;
    }
  } catch (const std::exception&) {
  }
}

template <class Stream>
asio::awaitable<void> TestServer::writeRaw(Stream& stream, const Reply& reply) {
  std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\n";
  if (!reply.noContentLength) text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  for (const auto& [name, value] : reply.headers) text += name + ": " + value + "\r\n";
  text += "\r\n" + reply.body.substr(0, reply.partial.value_or(reply.body.size()));
  co_await asio::async_write(stream, asio::buffer(text), asio::use_awaitable);
  if (reply.stallAfterPart) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace app::daemon::network::testing
