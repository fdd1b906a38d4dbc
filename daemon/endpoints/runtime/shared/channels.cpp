#include "daemon/endpoints/runtime/shared/channels.h"

#include "applib/logger/failure_text.h"

namespace app::daemon::endpoints::runtime::shared {

std::exception_ptr CancellationFor(const std::exception_ptr& failure) {
  if (quill::runtime::IsCancellation(failure)) return failure;
  return std::make_exception_ptr(quill::runtime::CancellationException(app::logger::failureText(failure), failure));
}

Task<void> WsFuncs::processIncoming(WsConnection& connection, Channel<Frame> rawIncoming) {
  for (;;) {
    auto next = co_await connection.incoming().ReceiveCatching();
    if (next.IsClosed()) {
      if (next.Cause()) std::rethrow_exception(next.Cause());
      break;
    }
    co_await quill::runtime::EnsureActive();  // a frame that arrives after the reader was cancelled is dropped
    Frame& frame = next.Value();
    if (frame.frameType != FrameType::TEXT) {
      throw quill::util::IllegalStateException("Incoming frame is not supported: " + FrameText(frame));
    }
    co_await rawIncoming.Send(std::move(frame));
  }
  co_await throwIfNotClosedNormally(connection);
}

Task<void> WsFuncs::processOutgoing(Channel<Frame> rawOutgoing, WsConnection& connection) {
  for (;;) {
    auto next = co_await rawOutgoing.ReceiveCatching();
    if (next.IsClosed()) {
      if (next.Cause()) std::rethrow_exception(next.Cause());
      co_return;
    }
    co_await connection.send(std::move(next.Value()));
  }
}

Task<void> WsFuncs::throwIfNotClosedNormally(WsConnection& connection) {
  const auto reason = co_await connection.closeReason();
  if (reason && reason->code == 1000) co_return;
  throw IncomingChannelClosed(reason);
}

}  // namespace app::daemon::endpoints::runtime::shared
