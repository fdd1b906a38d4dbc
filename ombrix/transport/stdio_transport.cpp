#include "ombrix/transport/stdio_transport.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"

namespace ombrix::transport {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNames[] = {"stdio", "vsock", "tcp"};

bool WriteFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

class StdioConnection : public ByteStream {
 public:
  StdioConnection(const asio::any_io_executor& executor, ShutdownSignal shutdown, int in, int out)
      : in_(executor, ::dup(in)), out_(executor, ::dup(out)), shutdown_(std::move(shutdown)) {}

  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buffer) override {
    boost::system::error_code ec;
    std::size_t n = co_await in_.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof || (!ec && n == 0)) {
      shutdown_.MarkShuttingDown();
      co_return 0;
    }
    if (ec) throw boost::system::system_error(ec);
    co_return n;
  }
  asio::awaitable<std::size_t> WriteSome(asio::const_buffer buffer) override {
    co_return co_await out_.async_write_some(buffer, asio::use_awaitable);
  }
  asio::awaitable<void> ShutdownWrite() override {
    shutdown_.MarkShuttingDown();
    OMBRIX_DEBUG("ombrix::grpc_service_util", "Shut down with Ready(Ok(()))");
    co_return;
  }
  std::string DebugName() const override { return "Stdio"; }

 private:
  asio::posix::stream_descriptor in_;
  asio::posix::stream_descriptor out_;
  ShutdownSignal shutdown_;
};

}  // namespace

namespace {

std::variant<std::string, ExchangeError> ExchangeOffer(int in, int out) {
  if (!WriteFully(out, kTransportOffer)) return ExchangeError{logging::OsErrorText(errno)};
  unsigned char choice = 0;
  ssize_t n;
  do {
    n = ::read(in, &choice, 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return ExchangeError{logging::OsErrorText(errno)};
  if (n != 1)
    return ExchangeError{"Protocol choice not received: read " + std::to_string(n) +
                         " bytes from stdin (EOF or closed pipe)"};
  if (choice >= std::size(kNames)) return ExchangeError{"Out of bounds: " + std::to_string(choice)};
  std::string name(kNames[choice]);
  OMBRIX_INFO("ombrix::grpc_stdio_server", "Ombrix will use protocol " + name);
  return name;
}

}  // namespace

std::variant<std::string, ExchangeError> RunProtocolExchange(int in, int out) {
  logging::ScopedSpan span(logging::Level::Trace, "ombrix::-conn_mgr::run_protocol_exchange",
                           "ombrix::grpc_stdio_server");
  auto choice = ExchangeOffer(in, out);
  if (const auto* name = std::get_if<std::string>(&choice))
    span.Return("Ok(" + logging::DebugQuote(*name) + ")");
  else
    span.Return("Err(" + logging::DebugQuote(std::get<ExchangeError>(choice).text) + ")");
  return choice;
}

ByteStreamPtr MakeStdioConnection(const asio::any_io_executor& executor, ShutdownSignal shutdown, int in, int out) {
  return std::make_unique<StdioConnection>(executor, std::move(shutdown), in, out);
}

asio::awaitable<ByteStreamPtr> SingleShotSource::Next() {
  if (connection_) co_return std::move(connection_);
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
  co_return nullptr;
}

}  // namespace ombrix::transport
