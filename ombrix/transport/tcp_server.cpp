#include "ombrix/transport/tcp_server.h"

#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <list>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "ombrix/logging/log.h"
#include "ombrix/transport/connection_loops.h"
#include "ombrix/transport/loopback_owner.h"
#include "ombrix/system/host_resolver.h"

namespace ombrix::transport {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTcpTarget = "ombrix::grpc_tcp_server";

void SetNoDelay(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) OMBRIX_LOG(::ombrix::logging::Level::Warn, "ombrix::tcp_stream", "Failed to set TCP_NODELAY", {::ombrix::logging::Str("e", ec.message())});
}

std::string PeerName(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "tcp";
  return "tcp:" + endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// A TLS client whose handshake succeeded; its release lowers the count of connected clients.
class CountedTlsStream : public ByteStream {
 public:
  CountedTlsStream(ConnectionLoop loop, ssl::stream<tcp::socket> stream, std::shared_ptr<ConnectionTally> tally,
                   ShutdownSignal shutdown)
      : loop_(std::move(loop)), stream_(std::move(stream)), name_(PeerName(stream_.next_layer())), tally_(std::move(tally)),
        shutdown_(std::move(shutdown)) {
    tally_->Count();
  }
  ~CountedTlsStream() override {
    if (tally_->Release()) shutdown_.MarkShuttingDown();
  }
  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buffer) override {
    boost::system::error_code ec;
    std::size_t n = co_await stream_.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == asio::error::connection_reset) co_return 0;
    if (ec) throw boost::system::system_error(ec);
    co_return n;
  }
  asio::awaitable<std::size_t> WriteSome(asio::const_buffer buffer) override {
    co_return co_await stream_.async_write_some(buffer, asio::use_awaitable);
  }
  asio::awaitable<void> ShutdownWrite() override {
    boost::system::error_code ignored;
    stream_.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
    co_return;
  }
  std::string DebugName() const override { return name_; }
  asio::any_io_executor LoopExecutor() const override {
    return const_cast<ssl::stream<tcp::socket>&>(stream_).get_executor();
  }

 private:
  ConnectionLoop loop_;  // released after the stream is closed
  ssl::stream<tcp::socket> stream_;
  std::string name_;
  std::shared_ptr<ConnectionTally> tally_;
  ShutdownSignal shutdown_;
};

// A connection accepted onto the loop it is served on.
struct Accepted {
  ConnectionLoop loop;  // released after the socket
  tcp::socket socket;
};

// Waits for a connection and accepts it straight onto a connection loop, so that only that loop's
// reactor registers it; the loop is taken once a connection is there. Empty, with `ec`, when the
// listener fails. The listener is non-blocking.
asio::awaitable<std::optional<Accepted>> AcceptOntoLoop(tcp::acceptor& listener, boost::system::error_code& ec) {
#ifdef _WIN32
  // Windows has no readiness of a listener under an I/O completion port: the accept itself is
  // awaited, onto a loop taken beforehand.
  ConnectionLoop loop = TakeConnectionLoop();
  tcp::socket socket(loop.executor());
  co_await listener.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::nullopt;
  co_return Accepted{std::move(loop), std::move(socket)};
#endif
  for (;;) {
    co_await listener.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    ConnectionLoop loop = TakeConnectionLoop();
    tcp::socket socket(loop.executor());
    listener.accept(socket, ec);
    if (!ec) co_return Accepted{std::move(loop), std::move(socket)};
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return std::nullopt;
  }
}

// The listener moved onto `loop`, whose reactor then reports its readiness; non-blocking.
tcp::acceptor MoveOntoLoop(const ConnectionLoop& loop, tcp::acceptor listener) {
#ifdef _WIN32
  // A socket stays with the I/O completion port it was opened on (Asio cannot release it there):
  // the listener waits where it was made; the connections still go onto their own loops.
  (void)loop;
  listener.non_blocking(true);
  return listener;
#endif
  const auto protocol = listener.local_endpoint().protocol();
  tcp::acceptor moved(loop.executor(), protocol, listener.release());
  moved.non_blocking(true);
  return moved;
}

class PlainTcpSource : public ConnectionSource {
 public:
  explicit PlainTcpSource(tcp::acceptor listener)
      : accepting_(TakeAcceptingLoop()), listener_(MoveOntoLoop(accepting_, std::move(listener))) {}
  asio::awaitable<ByteStreamPtr> Next() override {
    boost::system::error_code ec;
    std::optional<Accepted> accepted = co_await AcceptOntoLoop(listener_, ec);
    if (!accepted) throw boost::system::system_error(ec);
    // Without TLS the only check of a local peer is its user; a refused socket is closed here.
    while (!AcceptsPeer(accepted->socket)) {
      accepted.reset();
      accepted = co_await AcceptOntoLoop(listener_, ec);
      if (!accepted) throw boost::system::system_error(ec);
    }
    SetNoDelay(accepted->socket);
    auto name = PeerName(accepted->socket);
    auto stream = std::make_unique<AsioByteStream<tcp::socket>>(std::move(name), std::move(accepted->socket));
    stream->PinToLoop(std::move(accepted->loop));
    co_return stream;
  }
  asio::any_io_executor AcceptingExecutor() const override { return accepting_.executor(); }

 private:
  ConnectionLoop accepting_;  // released after the listener
  tcp::acceptor listener_;
};

using Handshaken = asio::experimental::concurrent_channel<void(boost::system::error_code, ByteStreamPtr)>;

// Accepts on a task of its own and handshakes every socket on a task of its own, so a client that
// never finishes its handshake holds up nobody.
class TlsTcpSource : public ConnectionSource {
 public:
  TlsTcpSource(tcp::acceptor listener, std::shared_ptr<ssl::context> tls, std::shared_ptr<ConnectionTally> tally,
               ShutdownSignal shutdown)
      : state_(std::make_shared<State>(std::move(listener), std::move(tls), std::move(tally), std::move(shutdown))) {}

  ~TlsTcpSource() override {
    asio::post(state_->accepting.executor(), [state = state_] { state->Stop(); });
  }

  asio::awaitable<ByteStreamPtr> Next() override {
    if (!started_) {
      started_ = true;
      asio::co_spawn(state_->accepting.executor(), AcceptLoop(state_),
                     asio::bind_cancellation_slot(state_->stop_accepting.slot(), asio::detached));
    }
    co_return co_await state_->ready.async_receive(asio::use_awaitable);
  }
  asio::any_io_executor AcceptingExecutor() const override { return state_->accepting.executor(); }

 private:
  struct State {
    State(tcp::acceptor l, std::shared_ptr<ssl::context> c, std::shared_ptr<ConnectionTally> t, ShutdownSignal s)
        : accepting(TakeAcceptingLoop()),
          listener(MoveOntoLoop(accepting, std::move(l))),
          tls(std::move(c)),
          tally(std::move(t)),
          shutdown(std::move(s)),
          ready(accepting.executor(), 64) {}
    void Stop() {
      stopped = true;
      stop_accepting.emit(asio::cancellation_type::terminal);
      boost::system::error_code ignored;
      listener.close(ignored);
      for (auto& weak : handshaking)
        if (auto socket = weak.lock()) socket->lowest_layer().close(ignored);
      ready.close();
    }
    ConnectionLoop accepting;  // released after everything built on it
    tcp::acceptor listener;
    std::shared_ptr<ssl::context> tls;
    std::shared_ptr<ConnectionTally> tally;
    ShutdownSignal shutdown;
    Handshaken ready;
    asio::cancellation_signal stop_accepting;
    std::list<std::weak_ptr<ssl::stream<tcp::socket>>> handshaking;
    bool stopped = false;
  };

  static asio::awaitable<void> AcceptLoop(std::shared_ptr<State> state) {
    for (;;) {
      boost::system::error_code ec;
      std::optional<Accepted> accepted = co_await AcceptOntoLoop(state->listener, ec);
      if (state->stopped) co_return;
      if (!accepted) {
        co_await state->ready.async_send(ec, nullptr, asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      SetNoDelay(accepted->socket);
      asio::co_spawn(state->accepting.executor(), Handshake(state, std::move(*accepted)), asio::detached);
    }
  }

  static asio::awaitable<void> Handshake(std::shared_ptr<State> state, Accepted accepted) {
    auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(accepted.socket), *state->tls);
    state->handshaking.push_back(stream);
    auto position = std::prev(state->handshaking.end());
    boost::system::error_code ec;
    co_await stream->async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
    state->handshaking.erase(position);
    if (state->stopped) co_return;
    if (ec) {
      std::string failure = ec == asio::error::eof || ec == ssl::error::stream_truncated
                                ? "Custom { kind: UnexpectedEof, error: \"tls handshake eof\" }"
                                : ec.message();
      OMBRIX_LOG(::ombrix::logging::Level::Warn, kTcpTarget, "Rejected TCP TLS connection", {::ombrix::logging::Str("err", failure)});
      co_return;
    }
    ByteStreamPtr counted =
        std::make_unique<CountedTlsStream>(std::move(accepted.loop), std::move(*stream), state->tally, state->shutdown);
    const boost::system::error_code no_error;
    co_await state->ready.async_send(no_error, std::move(counted), asio::redirect_error(asio::use_awaitable, ec));
  }

  std::shared_ptr<State> state_;
  bool started_ = false;
};

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

tcp::acceptor BindTcpListener(const asio::any_io_executor& executor, const TcpConnectionSpec& listen_at, bool with_tls) {
  // Not Asio's resolver: getaddrinfo would load the host's NSS modules into the static agent.
  const auto results = system::ResolveHost(listen_at.host, listen_at.port.value_or(0));
  boost::system::error_code ec;
  if (!with_tls) {
    for (const auto& endpoint : results) {
      if (!endpoint.address().is_loopback())
        throw std::runtime_error("refusing to listen on " + listen_at.host +
                                 " without TLS: plain TCP is served only on loopback addresses; use --use-tls");
    }
  }
  std::string last_error;
  for (const auto& endpoint : results) {
    tcp::acceptor acceptor(executor);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(128, ec);
    if (!ec) return acceptor;
    last_error = ec.message();
  }
  throw std::runtime_error("could not bind " + listen_at.host + ": " + last_error);
}

std::string FormatPortReport(std::uint16_t port, bool with_json_output) {
  if (with_json_output) return "~OUTPUT: {\"remote_port\":" + std::to_string(port) + "}\n";
  return std::string{static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)};
}

void ReportTcpPort(const TcpConnectionSpec& listen_at, const tcp::acceptor& listener, int out) {
  std::uint16_t port = listener.local_endpoint().port();
  OMBRIX_LOG(::ombrix::logging::Level::Info, "ombrix::-grpc", "Ombrix listens on TCP port " + std::to_string(port));
  std::string report = FormatPortReport(port, listen_at.with_json_output);
  std::string_view rest = report;
  while (!rest.empty()) {
    ssize_t n = ::write(out, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno, std::generic_category(), "writing the port report");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::unique_ptr<ConnectionSource> MakeTcpConnectionSource(tcp::acceptor listener, std::shared_ptr<ssl::context> tls,
                                                           std::shared_ptr<ConnectionTally> tally,
                                                           ShutdownSignal shutdown) {
  if (!tls) return std::make_unique<PlainTcpSource>(std::move(listener));
  return std::make_unique<TlsTcpSource>(std::move(listener), std::move(tls), std::move(tally), std::move(shutdown));
}

asio::awaitable<void> ServeGrpcTcp(TcpConnectionSpec listen_at, std::optional<TlsBootstrap> bootstrap, CallHandler service,
                                   std::shared_ptr<ConnectionTally> tally, ShutdownSignal shutdown, int report_to) {
  std::shared_ptr<ssl::context> tls;
  if (bootstrap) {
    try {
      tls = BuildTlsAcceptor(*bootstrap);
    } catch (const std::exception& error) {
      OMBRIX_LOG(::ombrix::logging::Level::Error, kTcpTarget, "Failed to initialize TCP TLS acceptor", {::ombrix::logging::Str("err", error.what())});
      co_return;
    }
  }
  auto executor = co_await asio::this_coro::executor;
  tcp::acceptor listener = BindTcpListener(executor, listen_at, tls != nullptr);
  ReportTcpPort(listen_at, listener, report_to);
  auto incoming = MakeTcpConnectionSource(std::move(listener), tls, tally, shutdown);
  co_await ServeConnections(*incoming, std::move(service), shutdown);
}

}  // namespace ombrix::transport
