#include "daemon/endpoints/runtime/server/ws_routes.h"

#include "applib/logger/failure_text.h"
#include "applib/logger/logger.h"

namespace app::daemon::endpoints::runtime::server {

using quill::runtime::CancellationException;
using quill::runtime::JobPtr;
using shared::Frame;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& RunnerLog() {
  static const auto log = app::logger::taggedLogger("daemon-server-ws");
  return log;
}

// Reads the client's frames into the raw incoming channel. A failure fails the connection's scope
// before the channel is cancelled: the handler then ends and cancels this task, and the first cause
// of a job is the one it keeps.
Task<void> ReadFrames(WsConnection& connection, Channel<Frame> rawIncoming, JobPtr scopeJob) {
  try {
    co_await shared::WsFuncs::processIncoming(connection, rawIncoming);
  } catch (...) {
    const auto failure = std::current_exception();
    if (!quill::runtime::IsCancellation(failure)) scopeJob->CancelWith(failure);
    rawIncoming.Cancel(shared::CancellationFor(failure));
    throw;
  }
  rawIncoming.Close();
}

// A route that takes no frames still reads, to learn when the client goes away.
Task<void> RefuseFrames(WsConnection& connection) {
  auto next = co_await connection.incoming().ReceiveCatching();
  if (!next.IsClosed()) {
    const std::string reason = std::string("Unexpected incoming frame ") + shared::FrameTypeName(next.Value().frameType);
    const shared::CloseReason refusal{1003, reason};
    co_await connection.close(refusal);
    throw CancellationException(reason);
  }
  if (next.Cause()) std::rethrow_exception(next.Cause());
  co_await shared::WsFuncs::throwIfNotClosedNormally(connection);
}

// Runs the handler. When it fails, what it sent before still goes out: the outgoing task writes the
// frames queued so far before the failure ends the connection's scope and closes it with 1011.
Task<void> RunHandler(std::function<Task<void>(RawDuplex)> rawHandler, RawDuplex duplex, JobPtr outgoingTask) {
  std::exception_ptr failure;
  try {
    co_await rawHandler(duplex);
  } catch (...) {  // a cancellation passes on at once, without the flush; any other failure is kept
    failure = std::current_exception();
    if (quill::runtime::IsCancellation(failure)) throw;
  }
  if (!failure) co_return;
  if (duplex.hasOutgoing()) {
    duplex.outgoing().Close();
    co_await quill::runtime::Join(outgoingTask);
  }
  std::rethrow_exception(failure);
}

}  // namespace

Task<void> WsFuncs::serverWebSocket(WsConnection& connection, std::string path, bool incoming, bool outgoing,
                                    std::function<Task<void>(RawDuplex)> rawHandler) {
  std::function<Task<void>(quill::runtime::Scope)> block = [&](quill::runtime::Scope scope) -> Task<void> {
    if (!incoming && !outgoing) throw quill::util::IllegalArgumentException("At least one of the channels is required");
    std::optional<Channel<Frame>> rawIncoming;
    std::optional<Channel<Frame>> rawOutgoing;
    if (incoming) rawIncoming.emplace(shared::kRawChannelCapacity);
    JobPtr incomingTask = rawIncoming ? scope.Launch(ReadFrames(connection, *rawIncoming, scope.job()), shared::TaskNamed(path + " incoming"))
                                      : scope.Launch(RefuseFrames(connection), shared::TaskNamed(path + " incoming"));
    JobPtr outgoingTask;
    if (outgoing) {
      rawOutgoing.emplace(shared::kRawChannelCapacity);
      outgoingTask = scope.Launch(shared::WsFuncs::processOutgoing(*rawOutgoing, connection), shared::TaskNamed(path + " outgoing"));
    }
    JobPtr handlerTask = scope.Launch(RunHandler(rawHandler, RawDuplex(rawIncoming, rawOutgoing), outgoingTask),
                                      shared::TaskNamed(path + " handler"));
    incomingTask->InvokeOnCompletion([handlerTask, path](std::exception_ptr cause) {
      handlerTask->Cancel(path + " client disconnected", cause);
    });
    handlerTask->InvokeOnCompletion([rawOutgoing, incomingTask, path](std::exception_ptr cause) {
      if (rawOutgoing) {
        if (!cause) {
          rawOutgoing->Close();
        } else {
          rawOutgoing->Cancel(shared::CancellationFor(cause));
        }
      }
      incomingTask->Cancel(path + " handler completed", cause);
    });
    co_return;
  };
  co_await handleExceptions(connection, std::move(block));
}

Task<void> WsFuncs::handleExceptions(WsConnection& connection, std::function<Task<void>(quill::runtime::Scope)> block) {
  std::exception_ptr failure;
  try {
    co_await quill::runtime::CoroutineScope([&](quill::runtime::Scope scope) -> Task<void> { co_await block(scope); });
  } catch (...) {  // kept: the task's own cancellation passes on below, any other one ends it quietly
    failure = std::current_exception();
  }
  if (!failure) co_return;
  co_await quill::runtime::EnsureActive();  // the connection's own task: pass its cancellation on
  if (quill::runtime::IsCancellation(failure)) co_return;  // an ordinary end, never logged
  RunnerLog()->error(std::make_exception_ptr(app::logger::LoggedError(std::nullopt, failure, false)));
  const shared::CloseReason internalError{1011, closeMessage(failure)};
  co_await connection.flush();  // the frames sent before the failure go out ahead of the close
  co_await connection.close(internalError);
}

}  // namespace app::daemon::endpoints::runtime::server
