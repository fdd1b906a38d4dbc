#include "ombrix/transport/connection_manager.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <system_error>

#include "ombrix/entry/lifecycle/span_executor.h"
#include "ombrix/logging/log.h"
#include "ombrix/transport/big_endian.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/transport/bytes_text.h"
#include "ombrix/transport/os_error.h"
#include "ombrix/transport/resource_deque.h"
#include "ombrix/transport/stdio_transport.h"
#include "ombrix/transport/traced_stream.h"
#ifndef _WIN32
#include "ombrix/transport/unix_listener.h"
#endif

namespace ombrix::transport {

namespace asio = boost::asio;
namespace lg = ombrix::logging;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kConnMgr = "ombrix::-conn_mgr";
constexpr std::string_view kServerTarget = "ombrix::multi_transport_server";

// One binary connection: its reader and the writer that borrows it run on the same strand.
struct BinaryConnection {
  asio::strand<asio::any_io_executor> strand;
  ByteStreamPtr stream;
};

class BinaryWriter {
 public:
  BinaryWriter(std::string label, std::shared_ptr<BinaryConnection> connection)
      : label_(std::move(label)), connection_(std::move(connection)) {}
  std::string DebugName() const { return label_; }
  const std::shared_ptr<BinaryConnection>& connection() const { return connection_; }

 private:
  std::string label_;
  std::shared_ptr<BinaryConnection> connection_;
};

using Writers = ResourceDeque<BinaryWriter>;
using Ready = asio::experimental::concurrent_channel<void(boost::system::error_code, ByteStreamPtr)>;

asio::awaitable<void> ReadExactly(ByteStream& stream, char* data, std::size_t size) {
  while (size > 0) {
    std::size_t n = co_await stream.ReadSome(asio::buffer(data, size));
    if (n == 0) throw std::system_error(std::make_error_code(std::errc::connection_aborted), "early eof");
    data += n;
    size -= n;
  }
}

}  // namespace

std::string EncodeBinaryFrameHeader(std::uint64_t id, std::uint64_t length) {
  std::string header;
  header.reserve(kBinaryFrameHeaderSize);
  PutBigEndian64(header, id);
  PutBigEndian64(header, length);
  return header;
}

std::string DebugString(const VsockTransportPair& pair) {
  return "TransportPair { grpc: " + std::to_string(pair.grpc) +
         ", binary: " + (pair.binary ? "Some(" + std::to_string(*pair.binary) + ")" : std::string("None")) + " }";
}

std::string DebugString(const UnixTransportPair& pair) {
  return "TransportPair { grpc: " + lg::DebugQuote(pair.grpc) + ", binary: " + lg::DebugQuote(pair.binary) + " }";
}

#ifdef _WIN32
ConnectionManagerOptions::ConnectionManagerOptions() = default;
#else
ConnectionManagerOptions::ConnectionManagerOptions() : allowed_uid(::getuid()) {}
#endif

struct ConnectionManager::State {
  State(const asio::any_io_executor& ex, ConnectionManagerOptions o)
      : executor(ex), options(std::move(o)), storage(ex), ready(ex, 64), writers(Writers::Create()) {}

  asio::any_io_executor executor;
  ConnectionManagerOptions options;
  IncomingStorage storage;
  // The four set-once listener slots. Filling a gRPC slot starts the task that hands that listener's
  // connections to `ready`.
  std::mutex slots;
  std::optional<std::uint32_t> grpc_vsock_port;
  std::optional<std::uint32_t> binary_vsock_port;
  std::optional<std::string> grpc_unix_path;
  std::optional<std::string> binary_unix_path;
  Ready ready;
  std::atomic<std::uint64_t> next_sending_id{0};
  std::shared_ptr<Writers> writers;
  // Binary connections ever accepted; their writers stay in `writers` for the state's life.
  std::atomic<std::size_t> binary_connections{0};
  std::atomic<bool> stdio_pending{true};

  std::string ExecutablePath() const { return options.executable_path ? options.executable_path() : std::string(); }
};

namespace {

using StatePtr = std::shared_ptr<ConnectionManager::State>;

// Hands the gRPC connections of one listener to the stream of incoming connections.
asio::awaitable<void> AcceptGrpc(StatePtr state, ShutdownSignal shutdown, std::unique_ptr<ConnectionSource> listener,
                                 std::string failure_message, std::string listener_text) {
  for (;;) {
    std::variant<ByteStreamPtr, std::monostate> next;
    bool failed = false;
    try {
      next = co_await (listener->Next() || shutdown.Wait());
    } catch (const std::exception& error) {
      OMBRIX_WARN(kConnMgr, failure_message, {lg::Str("listener", listener_text), lg::Str("error", error.what())});
      failed = true;
    }
    if (failed) {
      // A failing accept is retried after a pause rather than in a tight loop.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    if (next.index() == 1) co_return;
    ByteStreamPtr stream = std::move(std::get<0>(next));
    if (!stream) co_return;  // the listener has ended
    boost::system::error_code ec;
    co_await state->ready.async_send(ec, std::make_unique<TracedStream>(std::move(stream)),
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

asio::awaitable<void> ReadBinaryStream(StatePtr state, ShutdownSignal shutdown, std::string label,
                                       std::shared_ptr<BinaryConnection> connection) {
  for (;;) {
    char header[kBinaryFrameHeaderSize];
    try {
      auto outcome = co_await (ReadExactly(*connection->stream, header, sizeof header) || shutdown.Wait());
      if (outcome.index() == 1) co_return;
    } catch (const std::exception& error) {
      OMBRIX_INFO(kConnMgr, "Failed to read header from binary stream " + label, {lg::Str("err", error.what())});
      co_return;
    }
    OMBRIX_TRACE(kConnMgr, "Read binary channel header",
                 {lg::Str("stream", label), lg::Num("header_size", kBinaryFrameHeaderSize)});
    std::uint64_t id = GetBigEndian64(header);
    std::uint64_t length = GetBigEndian64(header + 8);
    OMBRIX_TRACE(kConnMgr, "Reading binary channel data",
                 {lg::Str("stream", label), lg::Num("receiving_id", id), lg::Num("bytes_to_read", length)});
    if (length > kMaxBinaryFramePayload) {
      OMBRIX_INFO(kConnMgr, "Failed to read data from binary stream " + label,
                  {lg::Str("err", "frame of " + std::to_string(length) + " bytes exceeds the limit of " +
                                      std::to_string(kMaxBinaryFramePayload) + " bytes")});
      co_return;
    }
    auto payload = std::make_shared<std::string>(length, '\0');
    try {
      auto outcome = co_await (ReadExactly(*connection->stream, payload->data(), length) || shutdown.Wait());
      if (outcome.index() == 1) co_return;
    } catch (const std::exception& error) {
      OMBRIX_INFO(kConnMgr, "Failed to read data from binary stream " + label, {lg::Str("err", error.what())});
      co_return;
    }
    OMBRIX_TRACE(kConnMgr, "Read binary channel data",
                 {lg::Str("stream", label), lg::Num("receiving_id", id), lg::Num("bytes_read", length)});
    OMBRIX_TRACE(kConnMgr, "Received binary data", {lg::Str("stream", label), lg::Num("receiving_id", id)});
    state->storage.Put(id, std::move(payload));
  }
}

asio::awaitable<void> AcceptBinary(StatePtr state, ShutdownSignal shutdown, std::unique_ptr<ConnectionSource> listener,
                                   std::string label) {
  for (;;) {
    std::variant<ByteStreamPtr, std::monostate> next;
    try {
      next = co_await (listener->Next() || shutdown.Wait());
    } catch (const std::exception& error) {
      OMBRIX_INFO(kConnMgr, "Failed to process binary stream " + label, {lg::Str("error", error.what())});
      co_return;
    }
    if (next.index() == 1) co_return;
    ByteStreamPtr stream = std::move(std::get<0>(next));
    if (!stream) co_return;
    auto connection = std::make_shared<BinaryConnection>(BinaryConnection{asio::make_strand(state->executor), std::move(stream)});
    state->writers->Push(std::make_unique<BinaryWriter>(label, connection));
    state->binary_connections.fetch_add(1);
    asio::co_spawn(lifecycle::InCurrentSpan(connection->strand), ReadBinaryStream(state, shutdown, label, connection),
                   asio::detached);
  }
}

// The sender runs without a span; a failure is told in the span of the call that sent the bytes.
void LogBinaryFailure(const std::shared_ptr<const lg::Span::Data>& call_span, const std::string& error) {
  auto previous = lg::SwapCurrentSpan(call_span);
  OMBRIX_WARN("ombrix::grpc_stdio_server", "Failed to send binary data: " + error);
  lg::SwapCurrentSpan(std::move(previous));
}

asio::awaitable<void> WriteBinaryFrame(Writers::Guard writer, std::uint64_t id, SharedBytes payload,
                                       std::shared_ptr<const lg::Span::Data> call_span) {
  OMBRIX_TRACE(kConnMgr, "Sending binary channel data",
               {lg::Num("sending_id", id), lg::Raw("data", FormatBytesForLog(*payload))});
  auto started = std::chrono::steady_clock::now();
  ByteStream& stream = *writer->connection()->stream;
  try {
    std::string header = EncodeBinaryFrameHeader(id, payload->size());
    co_await WriteAll(stream, asio::buffer(header));
    co_await WriteAll(stream, asio::buffer(*payload));
    co_await stream.Flush();
  } catch (const boost::system::system_error& error) {
    // The id has been answered already; the writer goes back to the pool all the same.
    LogBinaryFailure(call_span, ErrorCodeText(error.code()));
    co_return;
  } catch (const std::exception& error) {
    LogBinaryFailure(call_span, error.what());
    co_return;
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  OMBRIX_TRACE(kConnMgr, "Sent binary channel data",
               {lg::Num("sending_id", id), lg::Str("duration", std::to_string(elapsed.count()) + "µs")});
}

class ManagerSource : public ConnectionSource {
 public:
  ManagerSource(StatePtr state, ShutdownSignal shutdown) : state_(std::move(state)), shutdown_(std::move(shutdown)) {}

  // Each call is traced in a span of its own with its result: "Ready(Some(<stream>))" or
  // "Ready(None)" at the end, "Pending" when it has to wait for a listener.
  asio::awaitable<ByteStreamPtr> Next() override {
    auto span = lg::SpanIfEnabled(lg::Level::Trace, "ombrix::-conn_mgr::poll_next", kServerTarget);
    auto traced = [&span](ByteStreamPtr result) {
      if (span)
        lg::Emit(lg::Level::Trace, kServerTarget, "",
                 {lg::Raw("return", result ? "Ready(Some(" + result->DebugName() + "))" : "Ready(None)")},
                 lg::Parent::Of(*span));
      return result;
    };
    if (!shutdown_.IsRunning()) co_return traced(nullptr);
    bool pending = true;
    if (state_->stdio_pending.compare_exchange_strong(pending, false)) {
      auto executor = co_await asio::this_coro::executor;
      co_return traced(std::make_unique<TracedStream>(
          MakeStdioConnection(executor, shutdown_, state_->options.in, state_->options.out)));
    }
    if (span) lg::Emit(lg::Level::Trace, kServerTarget, "", {lg::Raw("return", "Pending")}, lg::Parent::Of(*span));
    auto [ec, connection] = co_await state_->ready.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted)
      throw boost::system::system_error(asio::error::operation_aborted);
    if (ec || !shutdown_.IsRunning()) co_return traced(nullptr);
    co_return traced(std::move(connection));
  }

 private:
  StatePtr state_;
  ShutdownSignal shutdown_;
};

}  // namespace

ConnectionManager::ConnectionManager(const asio::any_io_executor& executor, ShutdownSignal shutdown,
                                     ConnectionManagerOptions options)
    : shutdown_(std::move(shutdown)), state_(std::make_shared<State>(executor, std::move(options))) {}

std::unique_ptr<ConnectionSource> ConnectionManager::Incoming() const {
  return std::make_unique<ManagerSource>(state_, shutdown_);
}

IncomingStorage& ConnectionManager::storage() const { return state_->storage; }

std::size_t ConnectionManager::free_binary_writers() const { return state_->writers->free_count(); }

void ConnectionManager::ServeBinaryListener(std::unique_ptr<ConnectionSource> listener, std::string label) const {
  // On a strand: the loop waits on two operations at once, and the one that loses is cancelled from
  // the winner's completion, which must not run concurrently with it.
  asio::co_spawn(lifecycle::InCurrentSpan(asio::make_strand(state_->executor)),
                 AcceptBinary(state_, shutdown_, std::move(listener), std::move(label)), asio::detached);
}

VsockTransportPair ConnectionManager::InitializeVirtualSockets() const {
  lg::ScopedSpan span(lg::Level::Info, "ombrix::-conn_mgr::initialize_virtual_sockets", kServerTarget);
  auto& state = *state_;
  if (state.options.refuse_virtual_sockets) {
    OMBRIX_INFO(kServerTarget, "", {lg::Str("error", std::string(platform::kVirtualSocketsRefusal))});
    throw platform::VirtualSocketsRefusedError();
  }
  std::unique_lock lock(state.slots);
  VsockTransportPair pair;
  if (state.grpc_vsock_port) {
    pair.grpc = *state.grpc_vsock_port;
  } else {
    lock.unlock();
    std::optional<GenericAcceptor> listener;
    std::uint32_t port = 0;
    std::optional<std::system_error> failure;
    try {
      listener.emplace(state.options.bind_vsock(state.executor, port));
    } catch (const std::system_error& error) {
      failure = error;
    }
    lock.lock();
    if (failure) {
      lock.unlock();
      std::string text = lg::OsErrorText(failure->code().value());
      OMBRIX_WARN(kServerTarget, "", {lg::Str("error", text)});
      throw std::system_error(failure->code(), text);
    }
    if (state.grpc_vsock_port) {
      pair.grpc = *state.grpc_vsock_port;  // a concurrent call won; our listener is closed
    } else {
      state.grpc_vsock_port = port;
      pair.grpc = port;
      std::string text = "AsyncVsockListener vsock cid: 4294967295 port: " + std::to_string(port);
      asio::co_spawn(asio::make_strand(state.executor),
                     AcceptGrpc(state_, shutdown_, MakeVsockSource(std::move(*listener), shutdown_),
                                "Failed to accept a connection on a virtual socket listener", text),
                     asio::detached);
    }
  }
  if (state.binary_vsock_port) {
    pair.binary = state.binary_vsock_port;
  } else {
    lock.unlock();
    std::optional<GenericAcceptor> listener;
    std::uint32_t port = 0;
    try {
      listener.emplace(state.options.bind_vsock(state.executor, port));
    } catch (const std::system_error& error) {
      OMBRIX_WARN(kConnMgr, "Failed to bind to virtual socket for a binary channel",
                  {lg::Str("err", lg::OsErrorText(error.code().value()))});
    }
    lock.lock();
    if (!listener || state.binary_vsock_port) {
      pair.binary = state.binary_vsock_port;
    } else {
      state.binary_vsock_port = port;
      pair.binary = port;
      ServeBinaryListener(MakeVsockSource(std::move(*listener), shutdown_), "vsock " + std::to_string(port));
    }
  }
  lock.unlock();
  span.Return(DebugString(pair));
  return pair;
}

UnixTransportPair ConnectionManager::InitializeUnixSockets() const {
  lg::ScopedSpan span(lg::Level::Info, "ombrix::-conn_mgr::initialize_unix_sockets", kServerTarget);
#ifdef _WIN32
  // Unix-domain listeners belong to the Linux build: the refusal's text alone, as the method answers it.
  class Refusal : public std::system_error {
   public:
    Refusal() : std::system_error(std::make_error_code(std::errc::operation_not_supported)) {}
    const char* what() const noexcept override { return "unix sockets are not supported on Windows"; }
  };
  const Refusal refusal;
  OMBRIX_WARN(kServerTarget, "", {lg::Str("error", refusal.what())});
  throw refusal;
#else
  auto& state = *state_;
  UnixTransportPair pair;
  try {
    std::lock_guard lock(state.slots);
    if (state.grpc_unix_path) {
      pair.grpc = *state.grpc_unix_path;
    } else {
      auto bound = BindNextToExecutable(state.executor, "grpc", state.ExecutablePath());
      state.grpc_unix_path = bound.path;
      pair.grpc = bound.path;
      asio::co_spawn(asio::make_strand(state.executor),
                     AcceptGrpc(state_, shutdown_,
                                MakeUnixConnectionSource(std::move(bound.listener), state.options.allowed_uid, bound.path),
                                "Failed to accept a connection on a unix socket listener", bound.path),
                     asio::detached);
    }
    if (state.binary_unix_path) {
      pair.binary = *state.binary_unix_path;
    } else {
      auto bound = BindNextToExecutable(state.executor, "bin", state.ExecutablePath());
      ServeBinaryListener(MakeUnixConnectionSource(std::move(bound.listener), state.options.allowed_uid, bound.path),
                          "unix " + bound.path);
      state.binary_unix_path = bound.path;
      pair.binary = bound.path;
    }
  } catch (const std::system_error& error) {
    OMBRIX_WARN(kServerTarget, "", {lg::Str("error", error.what())});
    throw;
  }
  span.Return(DebugString(pair));
  return pair;
#endif
}

asio::awaitable<std::optional<SharedBytes>> ConnectionManager::ReceiveBinary(std::uint64_t id) const {
  auto state = state_;
  co_return co_await state->storage.Receive(id);
}

asio::awaitable<std::uint64_t> ConnectionManager::SendBinary(SharedBytes payload) const {
  auto state = state_;
  auto writer = co_await state->writers->Take();
  std::uint64_t id = state->next_sending_id.fetch_add(1);
  auto strand = writer->connection()->strand;
  asio::co_spawn(strand, WriteBinaryFrame(std::move(writer), id, std::move(payload), lg::CurrentSpan()), asio::detached);
  co_return id;
}

asio::awaitable<DataOrBinaryId> ConnectionManager::DataOrBinary(SharedBytes payload) const {
  // Without any binary connection nothing could carry the frame: the answer holds the data itself.
  if (payload->size() < kBinaryInlineThreshold || state_->binary_connections.load() == 0)
    co_return std::vector<std::uint8_t>(payload->begin(), payload->end());
  co_return BinaryId{co_await SendBinary(std::move(payload))};
}

}  // namespace ombrix::transport
