#pragma once
// The client half of a tracked bidirectional call. The computation reads an input queue that
// outlives every connection of the call; for each connection a c2s pump moves that connection's
// client messages into the queue and counts them in `delivered`, which a resumed call reports to the
// client so that it sends the rest. The input ends only when the client declared how many messages
// it sent (CloseClientStream) and that many were delivered, or when the call is abandoned.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "ombrix/entry/lifecycle/bounded_queue.h"
#include "ombrix/service/caching/erased.h"
#include "ombrix/service/caching/request_metadata.h"
#include "ombrix/service/caching/server_stream.h"
#include "ombrix/entry/lifecycle/signals.h"
#include "ombrix/transport/grpc_call.h"

namespace ombrix::service::caching {

inline constexpr std::size_t kClientInputCapacity = 100;

// The queue between the pumps and the computation: a sending handle (the state's, or a pump's copy
// for one send) and the computation's receiving handle.
using InputQueue = lifecycle::BoundedQueue<ErasedMessage>;
using InputSender = InputQueue::Sender;
using InputReceiver = InputQueue::Receiver;

struct PumpSlot {
  std::shared_ptr<lifecycle::Notification> stop;
  std::shared_ptr<lifecycle::Event> ended;
};

class ClientStreamState {
 public:
  explicit ClientStreamState(std::shared_ptr<InputSender> input) : input_(std::move(input)) {}

  std::uint64_t delivered() const { return delivered_.load(); }
  std::shared_ptr<InputSender> Input() const;
  void CountDelivered();
  // NOT_FOUND / FAILED_PRECONDITION texts are the caller's: this returns the refusal kind.
  std::optional<transport::Status> Close(RequestId id, std::uint64_t count);
  void FinishIfComplete();
  // Drops the state's handle on the input, which ends it once pumps hold none.
  void DropInput();
  std::optional<std::uint64_t> close_at() const;

  lifecycle::AsyncMutex pump_lock;
  std::optional<PumpSlot> pump_slot;  // guarded by pump_lock

 private:
  mutable std::mutex state_lock_;
  std::optional<std::uint64_t> close_at_;
  bool closed_ = false;
  mutable std::shared_mutex input_lock_;
  std::shared_ptr<InputSender> input_;
  std::atomic<std::uint64_t> delivered_{0};
  std::atomic<bool> close_requested_{false};
};

// The computation's view of its input: the queued messages, in order, then the end.
ErasedStream ClientInput(std::shared_ptr<InputReceiver> receiver);

void PumpEvent(RequestId id, std::string_view what, const ClientStreamState& state);
void PumpPastCloseWarning(RequestId id, const ClientStreamState& state);
void PumpDisconnected(RequestId id, const transport::Status& status);

// Moves one connection's client messages into the state's input until stopped, until that stream
// ends or fails, or until the input is closed or its reader gone.
boost::asio::awaitable<void> C2sPump(ErasedStream stream, std::shared_ptr<ClientStreamState> state,
                                     std::shared_ptr<lifecycle::Notification> stop,
                                     std::shared_ptr<lifecycle::Event> ended, RequestId id);

// Starts the pump of a new connection (on the connection's executor, which its stream needs), then
// stops the previous pump, waits for its end and records the new one. The installer is a task of its
// own, so the hand-over completes even when the call that started it is dropped.
boost::asio::awaitable<void> HandOverPump(const boost::asio::any_io_executor& installer_executor, ErasedStream stream,
                                          std::shared_ptr<ClientStreamState> state, RequestId id);

}  // namespace ombrix::service::caching
