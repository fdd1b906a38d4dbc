#include "ombrix/transport/stdio_transport.h"

#include <fcntl.h>
#include <unistd.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <boost/system/system_error.hpp>
#include <system_error>

#include "ombrix/windows/child_calls.h"
#include "ombrix/windows/pipe_streams.h"
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <mutex>
#include <optional>

#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"

namespace ombrix::transport {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNames[] = {"stdio", "vsock", "tcp"};
// The outcome of marking the agent as shutting down, which always succeeds, in its text form.
constexpr std::string_view kShutDownText = "Shut down with Ready(())";

bool WriteFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

#ifdef _WIN32
// A handle of its own on the descriptor's file, pipe or console.
windows::HandleCloser::Handle DuplicateOfDescriptor(int fd) {
  const auto source = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  HANDLE copy = nullptr;
  if (source == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "standard stream");
  return copy;
}

// A stream failure as the system error that ByteStream's callers catch.
[[noreturn]] void ThrowStreamFailure(const windows::WindowsFailure& failure) {
  const bool win32 = failure.hresult && HRESULT_FACILITY(*failure.hresult) == FACILITY_WIN32;
  const int code = win32 ? HRESULT_CODE(*failure.hresult) : ERROR_GEN_FAILURE;
  throw boost::system::system_error(boost::system::error_code(code, boost::system::system_category()), TextOf(failure));
}

// The standard streams of the Windows build: anonymous pipes or a console, which take no overlapped
// calls, so each read and write is a blocking call on the blocking pool.
class StdioConnection : public ByteStream {
 public:
  StdioConnection(const asio::any_io_executor& /*executor*/, ShutdownSignal shutdown, int in, int out)
      : in_(windows::SystemPipeCalls(), DuplicateOfDescriptor(in)),
        out_(windows::SystemPipeCalls(), DuplicateOfDescriptor(out)),
        shutdown_(std::move(shutdown)) {}

  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buffer) override {
    const std::span<std::uint8_t> into(static_cast<std::uint8_t*>(buffer.data()), buffer.size());
    auto read = co_await in_.ReadSome(into);
    if (const auto* failure = std::get_if<windows::WindowsFailure>(&read)) ThrowStreamFailure(*failure);
    const std::size_t n = std::get<std::size_t>(read);
    if (n == 0) shutdown_.MarkShuttingDown();
    co_return n;
  }
  asio::awaitable<std::size_t> WriteSome(asio::const_buffer buffer) override {
    const std::span<const std::uint8_t> from(static_cast<const std::uint8_t*>(buffer.data()), buffer.size());
    auto failure = co_await out_.WriteAll(from);
    if (failure) ThrowStreamFailure(*failure);
    co_return buffer.size();
  }
  asio::awaitable<void> ShutdownWrite() override {
    shutdown_.MarkShuttingDown();
    OMBRIX_DEBUG("ombrix::grpc_service_util", kShutDownText);
    co_return;
  }
  std::string DebugName() const override { return "Stdio"; }

 private:
  windows::PipeReader in_;
  windows::PipeWriter out_;
  ShutdownSignal shutdown_;
};
#else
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
    OMBRIX_DEBUG("ombrix::grpc_service_util", kShutDownText);
    co_return;
  }
  std::string DebugName() const override { return "Stdio"; }

 private:
  asio::posix::stream_descriptor in_;
  asio::posix::stream_descriptor out_;
  ShutdownSignal shutdown_;
};
#endif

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

// The connection's one slot: offered while the server holds it, free again once the server has shut
// it down. A free slot offers the connection to the next poll.
struct SingleShotSource::Slot {
  using WakeChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  explicit Slot(ByteStreamPtr stream) : connection(std::move(stream)) {}

  void Release() {
    std::lock_guard lock(mutex);
    offered = false;
    if (wake) wake->try_send(boost::system::error_code{});
  }

  std::shared_ptr<ByteStream> connection;
  std::mutex mutex;
  bool offered = false;
  // Made by the first poll that waits, on its executor; holds at most one wake-up.
  std::optional<WakeChannel> wake;
};

namespace {

// One offer of the shared connection; its shutdown frees the slot for the next offer.
class OfferedConnection : public ByteStream {
 public:
  explicit OfferedConnection(std::shared_ptr<SingleShotSource::Slot> slot)
      : slot_(std::move(slot)), stream_(*slot_->connection) {}

  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buffer) override { return stream_.ReadSome(buffer); }
  asio::awaitable<std::size_t> WriteSome(asio::const_buffer buffer) override { return stream_.WriteSome(buffer); }
  asio::awaitable<void> Flush() override { return stream_.Flush(); }
  asio::awaitable<void> ShutdownWrite() override {
    co_await stream_.ShutdownWrite();
    slot_->Release();
  }
  std::string DebugName() const override { return stream_.DebugName(); }
  std::size_t TryWrite(std::span<const asio::const_buffer> buffers, boost::system::error_code& ec) override {
    return stream_.TryWrite(buffers, ec);
  }
  std::size_t TryRead(asio::mutable_buffer buffer, boost::system::error_code& ec) override {
    return stream_.TryRead(buffer, ec);
  }
  asio::any_io_executor LoopExecutor() const override { return stream_.LoopExecutor(); }

 private:
  std::shared_ptr<SingleShotSource::Slot> slot_;
  ByteStream& stream_;
};

}  // namespace

SingleShotSource::SingleShotSource(ByteStreamPtr connection) : slot_(std::make_shared<Slot>(std::move(connection))) {}

SingleShotSource::~SingleShotSource() = default;

asio::awaitable<ByteStreamPtr> SingleShotSource::Next() {
  OMBRIX_TRACE("ombrix::grpc_service_util", "SingleShotStream::poll_next()");
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    Slot::WakeChannel* wake = nullptr;
    {
      std::lock_guard lock(slot_->mutex);
      if (!slot_->offered) {
        slot_->offered = true;
        co_return std::make_unique<OfferedConnection>(slot_);
      }
      if (!slot_->wake) slot_->wake.emplace(executor, 1);
      wake = &*slot_->wake;
    }
    co_await wake->async_receive(asio::use_awaitable);
  }
}

}  // namespace ombrix::transport
