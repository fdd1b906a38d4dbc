#include "daemon/endpoints/runtime/client/ws_funcs.h"

#include "applib/logger/logger.h"
#include "daemon/endpoints/runtime/shared/failures.h"

namespace app::daemon::endpoints::runtime::client {

using quill::runtime::CompletableDeferred;
using quill::runtime::JobPtr;
using shared::Frame;
using shared::WsConnection;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& ClientLog() {
  static const auto log = app::logger::taggedLogger("daemon-client-ws");
  return log;
}

bool IsClose(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const shared::IncomingChannelClosed&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Reads the peer's frames into the raw incoming channel. A close other than normal cancels the
// handler with the IncomingChannelClosed; any other failure fails the call's scope with itself,
// before the channel is cancelled (the first cause of a job is the one it keeps).
Task<void> ReadFrames(WsConnection& connection, Channel<Frame> rawIncoming, CompletableDeferred<JobPtr> handlerSlot, std::string url,
                      JobPtr callJob) {
  std::exception_ptr failure;
  try {
    co_await shared::WsFuncs::processIncoming(connection, rawIncoming);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    ClientLog()->trace(url + " incoming done");
    rawIncoming.Close();
    co_return;
  }
  const auto context = co_await quill::runtime::CurrentContext();
  auto own = quill::runtime::PendingCancellation(&context);
  // A cancellation other than a close comes from the connection's own tasks, which end only when the
  // whole call is cancelled; this task may not have heard of it yet.
  if (!own && quill::runtime::IsCancellation(failure) && !IsClose(failure)) own = failure;
  if (own) {
    // The handler has ended, or the whole call is being cancelled.
    rawIncoming.Cancel(shared::CancellationFor(failure));
    std::rethrow_exception(own);
  }
  ClientLog()->trace(url + " incoming exception", failure);
  if (!quill::runtime::IsCancellation(failure)) {
    callJob->CancelWith(failure);
    rawIncoming.Cancel(shared::CancellationFor(failure));
    if (handlerSlot.IsCompleted()) handlerSlot.Get()->Cancel(url + " incoming exception", failure);
    std::rethrow_exception(failure);
  }
  // The handler's job first: a handler that sees its channel end and returns would otherwise end the
  // call as if the peer had closed normally.
  const JobPtr handler = co_await handlerSlot.Await();
  handler->CancelWith(failure);
  rawIncoming.Cancel(failure);
  std::rethrow_exception(failure);
}

Task<void> WriteFrames(Channel<Frame> rawOutgoing, WsConnection& connection, std::string url) {
  co_await shared::WsFuncs::processOutgoing(rawOutgoing, connection);
  ClientLog()->trace(url + " outgoing done");
  co_await connection.flush();
}

}  // namespace

Task<void> WsFuncs::tryWebsocket(HttpClient& client, std::string url, bool outgoing, std::function<Task<void>(RawDuplex)> rawHandler) {
  const std::unique_ptr<WsConnection> connection = co_await client.webSocket(url);
  std::function<Task<void>()> body = [&]() -> Task<void> {
    co_await quill::runtime::CoroutineScope([&](quill::runtime::Scope scope) -> Task<void> {
      const CompletableDeferred<JobPtr> handlerSlot;
      Channel<Frame> rawIncoming(shared::kRawChannelCapacity);
      std::optional<Channel<Frame>> rawOutgoing;
      const JobPtr incomingTask =
          scope.Launch(ReadFrames(*connection, rawIncoming, handlerSlot, url, scope.job()), shared::TaskNamed(url + " incoming"));
      if (outgoing) {
        rawOutgoing.emplace(shared::kRawChannelCapacity);
        scope.Launch(WriteFrames(*rawOutgoing, *connection, url), shared::TaskNamed(url + " outgoing"));
      }
      std::exception_ptr failure;
      try {
        co_await quill::runtime::CoroutineScope([&](quill::runtime::Scope handlerScope) -> Task<void> {
          handlerSlot.Complete(handlerScope.job());
          co_await rawHandler(RawDuplex(rawIncoming, rawOutgoing));
        });
      } catch (...) {
        failure = std::current_exception();
      }
      if (!failure) {
        if (rawOutgoing) rawOutgoing->Close();  // the writer sends what is queued, then ends
        incomingTask->Cancel(url + " handler completed");
        co_return;
      }
      if (rawOutgoing) rawOutgoing->Cancel(shared::CancellationFor(failure));
      incomingTask->Cancel(url + " handler exception", failure);
      std::rethrow_exception(failure);
    });
  };
  const shared::CloseReason normal{1000, ""};
  co_await connection->run(std::move(body), normal);
}

bool WsFuncs::isRetryableWebSocketFailure(const std::exception_ptr& failure) {
  if (shared::IsConnectionError(failure)) return true;
  try {
    std::rethrow_exception(failure);
  } catch (const shared::IncomingChannelClosed& closed) {
    if (closed.reason()) {
      const auto code = closed.reason()->code;
      if (code == 1001 || code == 1006 || code == 1012 || code == 1013) return true;
    }
  } catch (...) {
  }
  try {
    std::rethrow_exception(failure);
  } catch (const shared::IOException& io) {
    return io.message() == std::optional<std::string>("Ping timeout");
  } catch (...) {
  }
  return false;
}

}  // namespace app::daemon::endpoints::runtime::client
