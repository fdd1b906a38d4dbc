#include "ombrix/service/watching/watching_handlers.h"

// GCC 12 reports Asio's coroutine-frame delete as mismatched (also without sanitizers); it is not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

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

// Ends when the client's stream is gone (the controller's broadcast never closes).
boost::asio::awaitable<void> ForwardChanges(std::shared_ptr<Broadcast::Receiver> receiver,
                                            std::shared_ptr<handlers::ResponseSender<WatchEvent>> sender) {
  for (;;) {
    auto received = co_await receiver->Receive();
    std::vector<WatchEvent> messages;
    if (auto* lagged = std::get_if<Broadcast::Lagged>(&received)) {
      OMBRIX_TRACE(handlers::kHandlerTarget, "Lagged " + std::to_string(lagged->missed) + " events");
      messages.push_back(ErrorEvent(std::to_string(lagged->missed) + " change events were lost; rescan the watched roots"));
    } else {
      const auto& event = std::get<ChangeEvent>(received);
      if (event.rescan) {
        messages.push_back(ErrorEvent(std::string(kOverflowText)));
      } else if (auto kind = WireKind(event.kind)) {
        for (const auto& path : event.paths)
          messages.push_back(WatchEvent{WatchEvent::Change{WatchChange{*kind, Path{logging::LossyUtf8(path)}}}});
      } else if (!event.paths.empty() && event.paths.front() == kUnwatchMarker) {
        OMBRIX_TRACE(handlers::kHandlerTarget, "Unwatch marker received");
      }
    }
    for (auto& message : messages)
      if (!co_await sender->Send(std::move(message))) {
        OMBRIX_TRACE(handlers::kHandlerTarget, "Channel is closed, cannot send change");
        co_return;
      }
  }
}

}  // namespace

UnaryResult<WatchResult> WatchingHandlers::add_watch_roots(transport::Request<WatchRequest> request) {
  // A path asked for both ways is watched recursively.
  std::map<std::string, bool> roots;
  for (const auto& root : request.message.requests)
    if (root.path) roots[root.path->path] = roots[root.path->path] || root.recursive;
  auto outcome = WatchController::Get().AddRoots(std::move(roots));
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
  auto channel = handlers::MakeResponseChannel<WatchEvent>(kChangeChannelCapacity);
  lifecycle::Spawn(ForwardChanges(WatchController::Get().Subscribe(), std::move(channel.sender)));
  co_return files::Answer(std::move(channel.stream));
}

}  // namespace ombrix::service::watching
