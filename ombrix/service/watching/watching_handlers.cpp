#include "ombrix/service/watching/watching_handlers.h"

// GCC 12 reports Asio's coroutine-frame delete as mismatched (also without sanitizers); it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/files/answers.h"
#include "ombrix/service/handlers/method_frame.h"
#include "ombrix/service/handlers/response_channel.h"
#include "ombrix/service/watching/watcher.h"

namespace ombrix::service::watching {

namespace {

using namespace protocol;

constexpr std::size_t kChangeChannelCapacity = 10;

WatchEvent ErrorEvent(std::string text) {
  WatchEvent event;
  event.event = WatchEvent::Error{std::move(text)};
  return event;
}

std::optional<std::int32_t> WireKind(ChangeEvent::Kind kind) {
  switch (kind) {
    case ChangeEvent::Kind::kCreate: return 0;
    case ChangeEvent::Kind::kRemove: return 1;
    case ChangeEvent::Kind::kModify: return 2;
    default: return std::nullopt;
  }
}

// Compared as a path: trailing separators make no difference.
bool IsUnwatchMarker(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path == kUnwatchMarker;
}

// The messages of one event, one per path in order. The unwatch marker ends an event; the other
// paths of kinds without a change number are skipped. A path that is not UTF-8 is sent as "".
std::vector<WatchEvent> MessagesOf(const ChangeEvent& event) {
  std::vector<WatchEvent> messages;
  if (event.rescan) {
    messages.push_back(ErrorEvent(std::string(kOverflowText)));
    return messages;
  }
  auto kind = WireKind(event.kind);
  for (const auto& path : event.paths) {
    if (kind) {
      std::string text = logging::LossyUtf8(path);
      messages.push_back(WatchEvent{WatchEvent::Change{WatchChange{*kind, Path{std::move(text)}}}});
    } else if (event.kind == ChangeEvent::Kind::kOther && IsUnwatchMarker(path)) {
      OMBRIX_TRACE(handlers::kHandlerTarget, ":file_watcher: Unwatch marker received");
      break;
    }
  }
  return messages;
}

// Ends once the client's stream is gone, also while no change comes (the controller's broadcast
// never closes, so a pump kept for a departed client would live as long as the agent).
boost::asio::awaitable<void> ForwardChanges(std::shared_ptr<Broadcast::Receiver> receiver,
                                            std::shared_ptr<handlers::ResponseSender<WatchEvent>> sender) {
  using namespace boost::asio::experimental::awaitable_operators;
  for (;;) {
    // The alternatives of the change's variant, then the client's going.
    auto received = co_await (receiver->Receive() || sender->ReceiverGone());
    if (received.index() == 2) {
      OMBRIX_TRACE(handlers::kHandlerTarget, ":file_watcher: Subscriber gone");
      co_return;
    }
    std::vector<WatchEvent> messages;
    if (auto* lagged = std::get_if<Broadcast::Lagged>(&received)) {
      OMBRIX_TRACE(handlers::kHandlerTarget, ":file_watcher: error: channel lagged by " + std::to_string(lagged->missed));
      messages.push_back(ErrorEvent(std::to_string(lagged->missed) + " change events were lost; rescan the watched roots"));
    } else {
      const auto& event = std::get<ChangeEvent>(received);
      if (logging::Enabled(logging::Level::Trace, handlers::kHandlerTarget))
        OMBRIX_TRACE(handlers::kHandlerTarget, ":file_watcher: Event received: " + DebugForm(event));
      messages = MessagesOf(event);
    }
    for (auto& message : messages) {
      const bool sent = co_await sender->Send(std::move(message));
      if (!sent) {
        OMBRIX_TRACE(handlers::kHandlerTarget, ":file_watcher: Unable to send event, error: channel closed");
        co_return;
      }
      OMBRIX_TRACE(handlers::kHandlerTarget, ":file_watcher: Event sent");
    }
  }
}

}  // namespace

UnaryResult<WatchResult> WatchingHandlers::add_watch_roots(transport::Request<WatchRequest> request) {
  // A path asked for both ways is watched recursively.
  std::map<std::string, bool> roots;
  for (const auto& root : request.message.requests)
    if (root.path) roots[root.path->path] = roots[root.path->path] || root.recursive;
  // A recursive root is watched directory by directory: on the blocking pool, not on the
  // connection's loop.
  auto add = [roots = std::move(roots)] { return WatchController::Get().AddRoots(roots); };
  auto outcome = co_await lifecycle::RunBlocking(add);
  if (auto* error = std::get_if<std::string>(&outcome)) {
    OMBRIX_TRACE(handlers::kHandlerTarget, ":file_watcher: Add_roots failed " + *error);
    co_return files::Refuse<WatchResult>(transport::StatusCode::kInternal, *error);
  }
  OMBRIX_TRACE(handlers::kHandlerTarget, ":file_watcher: Added " + std::to_string(std::get<std::uint32_t>(outcome)) + " roots to watch");
  co_return files::Answer(WatchResult{true});
}

UnaryResult<UnwatchResult> WatchingHandlers::unwatch(transport::Request<UnwatchRequest> request) {
  if (!request.message.path) co_return files::Answer(UnwatchResult{false});
  co_return files::Answer(UnwatchResult{WatchController::Get().UnwatchRoot(request.message.path->path)});
}

StreamResult<WatchEvent> WatchingHandlers::watch_changes(transport::Request<Empty>) {
  auto subscription = WatchController::Get().Subscribe();
  if (auto* failure = std::get_if<std::string>(&subscription))
    co_return files::Refuse<transport::MessageStream<WatchEvent>>(transport::StatusCode::kFailedPrecondition, *failure);
  auto channel = handlers::MakeResponseChannel<WatchEvent>(kChangeChannelCapacity);
  // On a strand: the two waits of the pump are cancelled from each other's completion.
  lifecycle::SpawnCancellable(lifecycle::AgentRuntime::Current().workers(),
                              ForwardChanges(std::get<0>(std::move(subscription)), std::move(channel.sender)))
      .Detach();
  co_return files::Answer(std::move(channel.stream));
}

}  // namespace ombrix::service::watching
