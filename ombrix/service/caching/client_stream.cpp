#include "ombrix/service/caching/client_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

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

ErasedStream ClientInput(std::shared_ptr<InputReceiver> receiver) {
  return ErasedStream([receiver]() -> boost::asio::awaitable<std::optional<ErasedStream::Item>> {
    auto box = co_await receiver->Receive();
    if (!box) co_return std::nullopt;
    co_return ErasedStream::Item(std::move(*box));
  });
}

boost::asio::awaitable<void> C2sPump(ErasedStream stream, std::shared_ptr<ClientStreamState> state,
                                     std::shared_ptr<lifecycle::Notification> stop,
                                     std::shared_ptr<lifecycle::Event> ended, RequestId id) {
  using namespace boost::asio::experimental::awaitable_operators;
  struct Ending {
    std::shared_ptr<lifecycle::Event> ended;
    ~Ending() { ended->Set(); }
  } ending{std::move(ended)};
  for (;;) {
    auto next = co_await (stop->Wait() || stream.Next());
    if (next.index() == 0) co_return PumpEvent(id, ") cancelled by a resume, count=", *state);
    auto item = std::get<1>(std::move(next));
    if (!item) co_return PumpEvent(id, ") saw transport end-of-stream, count=", *state);
    if (item->index() == 1) co_return PumpDisconnected(id, std::get<1>(*item));
    auto input = state->Input();
    if (!input) co_return PumpPastCloseWarning(id, *state);
    // Counted in the same step as the queueing (a queued message never waits after it), so a stop
    // that wins the race against a send that has queued its message still leaves it counted.
    auto send = [](std::shared_ptr<InputSender> input, ErasedMessage box,
                   std::shared_ptr<ClientStreamState> state) -> boost::asio::awaitable<bool> {
      const bool sent = co_await input->Send(std::move(box));
      if (!sent) co_return false;
      state->CountDelivered();
      state->FinishIfComplete();
      co_return true;
    };
    auto sent = co_await (stop->Wait() || send(input, std::get<0>(std::move(*item)), state));
    if (sent.index() == 0) co_return PumpEvent(id, ") cancelled by a resume mid-send, count=", *state);
    if (!std::get<1>(sent)) co_return PumpEvent(id, ") handler is gone, count=", *state);
  }
}

boost::asio::awaitable<void> HandOverPump(const boost::asio::any_io_executor& installer_executor, ErasedStream stream,
                                          std::shared_ptr<ClientStreamState> state, RequestId id) {
  PumpSlot pump{std::make_shared<lifecycle::Notification>(), std::make_shared<lifecycle::Event>()};
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        C2sPump(std::move(stream), state, pump.stop, pump.ended, id), boost::asio::detached);
  auto installed = std::make_shared<lifecycle::Event>();
  auto install = [](std::shared_ptr<ClientStreamState> state, PumpSlot pump,
                    std::shared_ptr<lifecycle::Event> installed) -> boost::asio::awaitable<void> {
    {
      auto guard = co_await state->pump_lock.Lock();
      if (auto previous = std::exchange(state->pump_slot, std::nullopt)) {
        previous->stop->Notify();
        co_await previous->ended->Wait();
      }
      state->pump_slot = std::move(pump);
    }
    installed->Set();
  };
  boost::asio::co_spawn(installer_executor, install(std::move(state), std::move(pump), installed),
                        boost::asio::detached);
  co_await installed->Wait();
}

}  // namespace ombrix::service::caching
