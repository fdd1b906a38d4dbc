#include "ombrix/transport/vsock.h"

#include <sys/socket.h>
#include <unistd.h>
#include <linux/vm_sockets.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>

#include "ombrix/entry/lifecycle/io_error.h"
#include "ombrix/entry/lifecycle/span_executor.h"
#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/transport/bytes_text.h"
#include "ombrix/transport/os_error.h"

namespace ombrix::transport {

namespace asio = boost::asio;
using generic_stream = asio::generic::stream_protocol;

namespace {

constexpr std::string_view kTarget = "ombrix::grpc_vsock_server";

// "cid: <cid> port: <port>" of the socket's own or its peer's address, or the text of the failure;
// an address of another family or length counts as EINVAL.
std::string VsockAddressText(int fd, bool peer) {
  sockaddr_vm address{};
  socklen_t length = sizeof address;
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (rc != 0) return logging::OsErrorText(errno);
  if (length != sizeof address || address.svm_family != AF_VSOCK) return logging::OsErrorText(EINVAL);
  return "cid: " + std::to_string(address.svm_cid) + " port: " + std::to_string(address.svm_port);
}

constexpr std::string_view kConnMgr = "ombrix::-conn_mgr";

class VsockStream : public ByteStream {
 public:
  VsockStream(generic_stream::socket socket, ShutdownSignal shutdown)
      : socket_(std::move(socket)),
        shutdown_(std::move(shutdown)),
        name_("AsyncVsockStream vsock " + VsockAddressText(fd(), false) + ", peer: " + VsockAddressText(fd(), true)) {}
  ~VsockStream() override { OMBRIX_TRACE(kConnMgr, "Dropping AsyncVsockStream"); }
  asio::awaitable<std::size_t> ReadSome(asio::mutable_buffer buffer) override {
    boost::system::error_code ec;
    std::size_t n = co_await socket_.async_read_some(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec && ec != asio::error::eof) throw boost::system::system_error(ec);
    if (ec) n = 0;
    OMBRIX_TRACE(kConnMgr, "Read from virtual socket",
                 {logging::Raw("self", name_),
                  logging::Raw("data", FormatBytesForLog(std::string_view(static_cast<const char*>(buffer.data()), n)))});
    co_return n;
  }
  asio::awaitable<std::size_t> WriteSome(asio::const_buffer buffer) override {
    std::size_t n = co_await socket_.async_write_some(buffer, asio::use_awaitable);
    OMBRIX_TRACE(kConnMgr, "Wrote to virtual socket",
                 {logging::Raw("self", name_),
                  logging::Raw("data", FormatBytesForLog(std::string_view(static_cast<const char*>(buffer.data()), n)))});
    co_return n;
  }
  // Leaves the socket open: the end of the client's gRPC connection ends the agent.
  asio::awaitable<void> ShutdownWrite() override {
    shutdown_.MarkShuttingDown();
    co_return;
  }
  std::string DebugName() const override { return name_; }

 private:
  int fd() const { return const_cast<generic_stream::socket&>(socket_).native_handle(); }
  generic_stream::socket socket_;
  ShutdownSignal shutdown_;
  std::string name_;
};

class VsockSource : public ConnectionSource {
 public:
  VsockSource(GenericAcceptor listener, ShutdownSignal shutdown)
      : listener_(std::move(listener)), shutdown_(std::move(shutdown)) {}
  asio::awaitable<ByteStreamPtr> Next() override {
    if (!shutdown_.IsRunning()) co_return nullptr;
    boost::system::error_code ec;
    auto socket = co_await listener_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) {
      auto level = shutdown_.IsRunning() ? logging::Level::Error : logging::Level::Info;
      OMBRIX_LOG(level, "ombrix_vsock::linux", "Failed to accept vsock connection: " + OsErrorDebug(ec.value()));
      co_return nullptr;
    }
    if (!shutdown_.IsRunning()) co_return nullptr;
    co_return MakeVsockStream(std::move(socket), shutdown_);
  }

 private:
  GenericAcceptor listener_;
  ShutdownSignal shutdown_;
};

bool WriteFully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

GenericAcceptor BindVsockListener(const asio::any_io_executor& executor, std::uint32_t& port) {
  int fd = ::socket(AF_VSOCK, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket(AF_VSOCK)");
  sockaddr_vm address{};
  address.svm_family = AF_VSOCK;
  address.svm_cid = VMADDR_CID_ANY;
  address.svm_port = VMADDR_PORT_ANY;
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "binding the virtual socket listener");
  }
  port = address.svm_port;
  return GenericAcceptor(executor, generic_stream(AF_VSOCK, 0), fd);
}

std::string OsErrorDebug(int error_number) {
  return "Os { code: " + std::to_string(error_number) + ", kind: " + lifecycle::IoErrorKindName(error_number) +
         ", message: " + logging::DebugQuote(std::system_category().message(error_number)) + " }";
}

std::string FormatVsockPortReport(std::uint32_t port) { return "Port: " + std::to_string(port) + "|"; }

ByteStreamPtr MakeVsockStream(generic_stream::socket socket, ShutdownSignal shutdown) {
  return std::make_unique<VsockStream>(std::move(socket), std::move(shutdown));
}

std::unique_ptr<ConnectionSource> MakeVsockSource(GenericAcceptor listener, ShutdownSignal shutdown) {
  return std::make_unique<VsockSource>(std::move(listener), std::move(shutdown));
}

namespace {

constexpr std::size_t kPumpReadBuffer = 8 << 20;

// The detailed form of a failed read or write.
std::string IoErrorDetail(const boost::system::error_code& ec) {
  if (auto number = OsErrorNumber(ec)) return OsErrorDebug(*number);
  return "Custom { kind: Other, error: " + logging::DebugQuote(ec.message()) + " }";
}

bool IsCancellation(const boost::system::system_error& error) {
  return error.code() == asio::error::operation_aborted;
}

// Client to agent: each read becomes one block of exactly its bytes.
asio::awaitable<void> PumpToAgent(ByteStream& channel, BlockSender& to_agent) {
  std::vector<char> buffer(kPumpReadBuffer);
  for (;;) {
    std::size_t n = 0;
    try {
      n = co_await channel.ReadSome(asio::buffer(buffer));
    } catch (const boost::system::system_error& error) {
      if (IsCancellation(error)) throw;
      OMBRIX_ERROR(kTarget, "Error during receiving data over special virtual channel: " + IoErrorDetail(error.code()));
      co_return;
    }
    if (n == 0) {
      OMBRIX_INFO(kTarget, "Closing special channel because EOF is detected");
      co_return;
    }
    const bool sent = co_await to_agent.Send(std::string(buffer.data(), n));
    if (!sent) {
      OMBRIX_ERROR(kTarget, "Failed to send data from client to Ombrix over the special channel: SendError { .. }");
      co_return;
    }
  }
}

// Agent to client: each block written whole, in order.
asio::awaitable<void> PumpToClient(ByteStream& channel, BlockReceiver& to_client) {
  for (;;) {
    auto block = co_await to_client.Receive();
    if (!block) {
      OMBRIX_INFO(kTarget, "Stopping special channel of virtual sockets in Ombrix");
      co_return;
    }
    asio::const_buffer rest = asio::buffer(*block);
    try {
      while (rest.size() > 0) {
        std::size_t n = co_await channel.WriteSome(rest);
        if (n == 0) {
          OMBRIX_ERROR(kTarget, "Error during sending data over special virtual channel: Kind(WriteZero)");
          co_return;
        }
        rest += n;
      }
    } catch (const boost::system::system_error& error) {
      if (IsCancellation(error)) throw;
      OMBRIX_ERROR(kTarget, "Error during sending data over special virtual channel: " + IoErrorDetail(error.code()));
      co_return;
    }
  }
}

// Both directions at once; the first to stop ends the other. The connection is then released
// without shutting its write side, so the end of the pump does not end the agent.
asio::awaitable<void> HandleSpecialChannel(ByteStreamPtr channel, BlockSender to_agent, BlockReceiver to_client) {
  using namespace asio::experimental::awaitable_operators;
  auto inbound = PumpToAgent(*channel, to_agent);
  auto outbound = PumpToClient(*channel, to_client);
  co_await (std::move(inbound) || std::move(outbound));
}

}  // namespace

void StartSpecialChannelPump(const asio::any_io_executor& executor, ByteStreamPtr channel, BlockSender to_agent,
                             BlockReceiver to_client) {
  auto span = logging::SpanIfEnabled(logging::Level::Trace, "ombrix::-conn_mgr::handle_special_channel", kTarget,
                                     {logging::Raw("special_channel", channel->DebugName()),
                                      logging::Raw("special_channel_sender", to_agent.DebugName()),
                                      logging::Raw("special_channel_receiver", to_client.DebugName())});
  // On a strand: the two directions run at once, and the first to stop cancels the other from its
  // own completion, which must not run concurrently with it.
  auto strand = asio::make_strand(lifecycle::WithoutSpan(executor));
  auto spanned = lifecycle::WithSpan(strand, span ? span->data() : nullptr);
  asio::co_spawn(spanned, HandleSpecialChannel(std::move(channel), std::move(to_agent), std::move(to_client)),
                 asio::detached);
}

asio::awaitable<void> ServeGrpcWithSpecialChannel(ConnectionSource& incoming, CallHandler service,
                                                  ShutdownSignal shutdown, SpecialChannelPump pump) {
  ByteStreamPtr special;
  try {
    special = co_await incoming.Next();
  } catch (const std::exception& error) {
    OMBRIX_ERROR(kTarget, std::string("Could not receive a special channel: ") + error.what());
    co_return;
  }
  if (!special) {
    OMBRIX_ERROR(kTarget, "Could not receive a special channel");
    co_return;
  }
  OMBRIX_INFO(kTarget, "Connected to a special channel over Hyper-V");
  if (pump) pump(std::move(special));
  OMBRIX_TRACE(kTarget, "Starting a server on virtual socket");
  try {
    co_await ServeConnections(incoming, std::move(service), shutdown);
  } catch (const std::exception& error) {
    OMBRIX_ERROR(kTarget, std::string("Serving on the virtual socket failed: ") + error.what());
  }
}

asio::awaitable<void> ServeGrpcVsock(CallHandler service, ShutdownSignal shutdown, int out, BlockSender to_agent,
                                     BlockReceiver to_client) {
  auto executor = co_await asio::this_coro::executor;
  std::uint32_t port = 0;
  std::unique_ptr<ConnectionSource> incoming;
  try {
    incoming = MakeVsockSource(BindVsockListener(executor, port), shutdown);
  } catch (const std::system_error& error) {
    OMBRIX_ERROR(kTarget, "Error during creation of a virtual socket listener: " + OsErrorDebug(error.code().value()));
    co_return;
  }
  if (!WriteFully(out, FormatVsockPortReport(port)))
    OMBRIX_ERROR(kTarget, "Cannot send port of virtual socket: " + OsErrorDebug(errno));
  auto pump = [&executor, &to_agent, &to_client](ByteStreamPtr channel) {
    StartSpecialChannelPump(executor, std::move(channel), std::move(to_agent), std::move(to_client));
  };
  co_await ServeGrpcWithSpecialChannel(*incoming, std::move(service), shutdown, pump);
}

}  // namespace ombrix::transport
