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

  explicit TestServer(Handler handler, asio::ssl::context* tls = nullptr)
      : handler_(std::move(handler)), tls_(tls), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestServer() {
    io_.stop();
    thread_.join();
  }

  int port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
  }
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      if (tls_) {
        asio::co_spawn(io_, tlsSession(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io_, session(std::move(socket)), asio::detached);
      }
    }
  }

  asio::awaitable<void> tlsSession(asio::ip::tcp::socket socket) {
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), *tls_);
    try {
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    } catch (const std::exception&) {
      co_return;  // a client that does not trust us
    }
    co_await serve(stream);
  }

  asio::awaitable<void> session(asio::ip::tcp::socket socket) { co_await serve(socket); }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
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
  asio::awaitable<void> writeRaw(Stream& stream, const Reply& reply) {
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

  Handler handler_;
  asio::ssl::context* tls_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace app::daemon::network::testing
