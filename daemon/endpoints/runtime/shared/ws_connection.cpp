/*
 * Carries one WebSocket connection over a Beast stream with three tasks on the reactor thread: one
 * reads, one writes, one pings. Received messages go into the incoming channel; frames to send
 * queue in the outgoing one, where flush markers travel among them to report progress. The
 * handshake must be done before run starts the tasks around the caller's body, which works on the
 * pool. The close and ping flags and the stream are touched without locks, so code that uses them
 * has to stay on the reactor.
 */
#include "daemon/endpoints/runtime/shared/ws_connection.h"

#include "daemon/endpoints/runtime/shared/await_on.h"
#include "daemon/endpoints/runtime/shared/reactors.h"
#include "kernel/runtime/asio.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

namespace app::daemon::endpoints::runtime::shared {

namespace asio = boost::asio;
namespace beast = boost::beast;
using quill::runtime::CancellationException;
using quill::runtime::Context;

namespace {

// The byte stream ended or dropped without a close frame.
bool IsDrop(const boost::system::error_code& code) {
  // The list includes local ends: once forceClose has closed the socket, a pending read reports
  // operation_aborted and a later one bad_descriptor. Such codes end the connection plainly with
  // 1006 instead of as a failure.
  return code == asio::error::eof || code == asio::error::connection_reset || code == asio::error::broken_pipe ||
         code == asio::error::connection_aborted || code == asio::error::operation_aborted ||
         code == asio::error::bad_descriptor || code == beast::error::timeout;
}

}  // namespace

const quill::runtime::DispatcherPtr& ReactorDispatcher() {
  // Made on first use and then shared by the connections; the initialization of a local static is
  // thread-safe.
  static const quill::runtime::DispatcherPtr dispatcher = MakeReactorDispatcher(quill::runtime::Reactor(), "Reactor");
  return dispatcher;
}

WsConnection::WsConnection(StreamSocket socket, WsTimings timings) : stream_(std::move(socket)), timings_(timings) {
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = timings.pongTimeout;  // also bounds the closing handshake
  // Beast's own idle time-out and pings stay off because pingLoop does both jobs and records the
  // time-out.
  timeout.idle_timeout = websocket::stream_base::none();
  timeout.keep_alive_pings = false;
  stream_.set_option(timeout);
  stream_.read_message_max(0);  // no limit on a message's size
  // Any pong counts, whatever its payload. Beast calls this only from within a read, so pongs are
  // noticed only while readLoop is reading.
  stream_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) pingUnansweredSince_.reset();
  });
}

// GCC 12 relocates class temporaries of a co_await operand bytewise, which breaks strings and closures:
// in coroutines here every such argument is a named object first.

Task<void> WsConnection::send(Frame frame) {
  Outgoing item(std::move(frame));
  co_await outgoing_.Send(std::move(item));
}

Task<void> WsConnection::flush() {
  // The marker queues behind the frames sent before it, so the writer reaches it only after their
  // writes have finished. A copy of its deferred is kept here because the marker itself moves into
  // the queue.
  FlushMarker marker;
  auto done = marker.done;
  bool queued = true;
  // Fetched before the try, as a catch block cannot co_await.
  const auto context = co_await quill::runtime::CurrentContext();
  try {
    Outgoing item(std::move(marker));
    co_await outgoing_.Send(std::move(item));
  } catch (...) {
    // The task's own cancellation passes; otherwise the writer has ended (or given up) and nothing is
    // queued any more.
    if (auto own = quill::runtime::PendingCancellation(&context)) std::rethrow_exception(own);
    queued = false;
  }
  if (!queued) co_return;
  co_await done.Await();
}

Task<void> WsConnection::close(CloseReason reason) {
  // Capturing reason by reference holds because this coroutine's frame outlives the awaited task.
  auto onReactor = quill::runtime::WithContext(Context(ReactorDispatcher()), [this, &reason]() -> Task<void> {
    co_await closeOnReactor(reason);
  });
  co_await onReactor;
}

Task<void> WsConnection::closeOnReactor(CloseReason reason) {
  // Checked and set with no suspension between, so of two closers on the reactor only the first
  // sends a frame; the second returns at once, without waiting for the handshake.
  if (closeSent_ || !stream_.is_open()) co_return;
  closeSent_ = true;
  // Frames that arrive from now on have no reader: a read loop blocked on a full channel drops them.
  // After a ping time-out the channel must still end with the time-out failure.
  if (!pingTimedOut_) incoming_.Cancel();
  try {
    const websocket::close_reason closing(static_cast<websocket::close_code>(reason.code), reason.message);
    co_await AwaitOn<void(boost::system::error_code)>(stream_, [&](auto handler) { stream_.async_close(closing, std::move(handler)); });
  } catch (const boost::system::system_error&) {
  }
}

Task<std::optional<CloseReason>> WsConnection::closeReason() { co_return co_await closed_.Await(); }

// Closes the socket beneath the WebSocket layer, with no closing handshake; the pending read then
// fails, which ends readLoop.
void WsConnection::forceClose() {
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream_).close(ignored);
}

Task<void> WsConnection::readLoop() {
  std::exception_ptr failure;
  std::optional<CloseReason> reason;
  try {
    for (;;) {
      // A new buffer for each message, since async_read appends to what is there. It completes on
      // a whole message, hence fin is true below.
      beast::flat_buffer buffer;
      co_await AwaitOn<void(boost::system::error_code, size_t)>(stream_, [&](auto handler) { stream_.async_read(buffer, std::move(handler)); });
      Frame frame{stream_.got_text() ? FrameType::TEXT : FrameType::BINARY, true, beast::buffers_to_string(buffer.data())};
      // The flag carries the refusal out of the catch block, where co_await is not allowed.
      bool refused = false;
      try {
        co_await incoming_.Send(std::move(frame));
      } catch (const CancellationException&) {
        refused = true;
      } catch (const quill::runtime::ClosedSendChannelException&) {
      }
      // A channel cancelled by its reader: keep reading for the control frames, unless this task is
      // the one cancelled.
      if (refused) co_await quill::runtime::EnsureActive();
    }
  } catch (const boost::system::system_error& e) {
    // Tested first: after a ping time-out the read fails through forceClose, and its error code
    // would otherwise pass for an ordinary drop.
    if (pingTimedOut_) {
      failure = std::make_exception_ptr(IOException("Ping timeout"));
      reason = CloseReason{1011, "Ping timeout"};
    } else if (e.code() == websocket::error::closed) {
      const auto& received = stream_.reason();
      reason = CloseReason{static_cast<uint16_t>(received.code), std::string(received.reason.data(), received.reason.size())};
    } else if (IsDrop(e.code())) {
      reason = CloseReason{1006, ""};
    } else {
      failure = std::make_exception_ptr(IOException(e.code().message(), std::current_exception()));
      reason = CloseReason{1006, ""};
    }
  } catch (const CancellationException&) {
    closed_.Complete(std::nullopt);
    incoming_.Cancel(std::current_exception());
    throw;
  }
  // The reason is set before the channel closes, so whoever sees the channel end can already read
  // it. A null failure closes the channel plainly.
  closed_.Complete(reason);
  incoming_.Close(failure);
}

Task<void> WsConnection::writeLoop() {
  for (;;) {
    auto next = co_await outgoing_.ReceiveCatching();
    if (next.IsClosed()) break;
    // The item stays in this coroutine's frame during the write; asio::buffer only points at its
    // data.
    auto& item = next.Value();
    if (auto* marker = std::get_if<FlushMarker>(&item)) {
      marker->done.Complete();
      continue;
    }
    auto& frame = std::get<Frame>(item);
    stream_.text(frame.frameType == FrameType::TEXT);
    try {
      co_await AwaitOn<void(boost::system::error_code, size_t)>(stream_, [&](auto handler) { stream_.async_write(asio::buffer(frame.data), std::move(handler)); });
    } catch (const boost::system::system_error&) {
      // The connection has closed: later frames are dropped, flushes released.
      outgoing_.Cancel();
      for (;;) {
        auto dropped = outgoing_.TryReceive();
        if (!dropped.IsSuccess()) break;
        if (auto* m = std::get_if<FlushMarker>(&dropped.Value())) m->done.Complete();
      }
      break;
    }
  }
}

Task<void> WsConnection::pingLoop() {
  for (;;) {
    co_await quill::runtime::Delay(timings_.pingPeriod);
    if (!stream_.is_open()) co_return;
    const auto now = std::chrono::steady_clock::now();
    // The time is that of the oldest ping since the last pong. With the defaults and a silent
    // peer, pings go out at about 5, 10 and 15 s; at 20 s the first has waited 15 s and the
    // connection is given up.
    if (pingUnansweredSince_ && now - *pingUnansweredSince_ >= timings_.pongTimeout) {
      // Set before the close is launched, as closeOnReactor would otherwise cancel the incoming
      // channel and the time-out failure would be lost.
      pingTimedOut_ = true;
      // The peer does not answer: send the close frame, but do not wait for its reply.
      auto scope = co_await quill::runtime::CurrentScope();
      scope.Launch(closeOnReactor(CloseReason{1011, "Ping timeout"}));
      const auto grace = std::min<std::chrono::milliseconds>(timings_.pongTimeout, std::chrono::milliseconds(100));
      co_await quill::runtime::Delay(grace);
      forceClose();
      co_return;
    }
    // Noted before the ping is sent: a pong handled before async_ping resumes this task would
    // otherwise be followed by a stale mark.
    if (!pingUnansweredSince_) pingUnansweredSince_ = now;
    try {
      const websocket::ping_data payload;
      co_await AwaitOn<void(boost::system::error_code)>(stream_, [&](auto handler) { stream_.async_ping(payload, std::move(handler)); });
    } catch (const boost::system::system_error&) {
      co_return;
    }
  }
}

Task<void> WsConnection::run(std::function<Task<void>()> body, std::optional<CloseReason> finalClose) {
  std::exception_ptr failure;
  co_await quill::runtime::CoroutineScope([&](quill::runtime::Scope scope) -> Task<void> {
    const quill::runtime::LaunchOptions onReactor{Context(ReactorDispatcher())};
    auto reader = scope.Launch(readLoop(), onReactor);
    auto writer = scope.Launch(writeLoop(), onReactor);
    auto pinger = scope.Launch(pingLoop(), onReactor);
    try {
      auto onPool = quill::runtime::WithContext(Context(quill::runtime::dispatchers::Default()), std::move(body));
      co_await onPool;
    } catch (...) {
      // Kept until the end, so that queued frames and the final close still go out when the body
      // fails.
      failure = std::current_exception();
    }
    const auto context = co_await quill::runtime::CurrentContext();
    if (auto own = quill::runtime::PendingCancellation(&context)) std::rethrow_exception(own);
    // The order matters: data cannot follow a close frame, so the queue is flushed first. Closing
    // the outgoing channel then lets the writer finish. Without finalClose, joining the reader
    // waits until the peer closes or the stream drops.
    co_await flush();
    if (finalClose) co_await close(*finalClose);
    outgoing_.Close();
    pinger->Cancel();
    co_await quill::runtime::Join(writer);
    co_await quill::runtime::Join(reader);
  });
  if (failure) std::rethrow_exception(failure);
}

}  // namespace app::daemon::endpoints::runtime::shared
