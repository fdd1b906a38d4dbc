#include "ombrix/service/caching/client_stream.h"

#include "ombrix/logging/log.h"
#include "ombrix/service/caching/server_stream.h"

namespace ombrix::service::caching {

std::shared_ptr<InputSender> ClientStreamState::Input() const {
  std::shared_lock lock(input_lock_);
  return input_;
}

void ClientStreamState::CountDelivered() { delivered_.fetch_add(1); }

std::optional<std::uint64_t> ClientStreamState::close_at() const {
  std::lock_guard lock(state_lock_);
  return close_at_;
}

std::optional<transport::Status> ClientStreamState::Close(RequestId id, std::uint64_t count) {
  auto refuse = [&](std::string text) {
    return transport::Status(transport::StatusCode::kFailedPrecondition,
                             "Client stream of request " + std::to_string(id.value) + std::move(text));
  };
  {
    std::lock_guard lock(state_lock_);
    if (close_at_) {
      if (*close_at_ == count) return std::nullopt;
      return refuse(" is already closed at " + std::to_string(*close_at_) + ", cannot close it at " +
                    std::to_string(count));
    }
    auto delivered = delivered_.load();
    if (delivered > count)
      return refuse(" has already delivered " + std::to_string(delivered) + " messages, cannot close it at " +
                    std::to_string(count));
    close_at_ = count;
  }
  close_requested_.store(true);
  FinishIfComplete();
  return std::nullopt;
}

void ClientStreamState::FinishIfComplete() {
  if (!close_requested_.load()) return;
  std::shared_ptr<InputSender> dropped;
  std::lock_guard lock(state_lock_);
  if (close_at_ && !closed_ && delivered_.load() >= *close_at_) {
    closed_ = true;
    std::unique_lock input_lock(input_lock_);
    dropped = std::move(input_);
  }
}

void ClientStreamState::DropInput() {
  std::shared_ptr<InputSender> dropped;
  std::unique_lock lock(input_lock_);
  dropped = std::move(input_);
}

void PumpEvent(RequestId id, std::string_view what, const ClientStreamState& state) {
  OMBRIX_DEBUG(kStreamTrackerTarget,
               "c2s pump(" + DebugText(id) + std::string(what) + std::to_string(state.delivered()));
}

void PumpPastCloseWarning(RequestId id, const ClientStreamState& state) {
  auto close_at = state.close_at();
  OMBRIX_WARN(kStreamTrackerTarget,
              "c2s pump(" + DebugText(id) + ") received a message past the explicit close at " +
                  (close_at ? "Some(" + std::to_string(*close_at) + ")" : std::string("None")) +
                  " (count=" + std::to_string(state.delivered()) +
                  "): the client sent more than it declared, the message is dropped");
}

void PumpDisconnected(RequestId id, const transport::Status& status) {
  OMBRIX_DEBUG(kStreamTrackerTarget, "c2s pump(" + DebugText(id) + ") disconnected: " + transport::DebugString(status));
}

}  // namespace ombrix::service::caching
