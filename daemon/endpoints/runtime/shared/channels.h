#pragma once
// Between a connection's frames and a handler's typed messages: the frame reader and writer, the
// close check, and the typed exchange that decodes and encodes each message.

#include "daemon/endpoints/runtime/json/serializers.h"
#include "daemon/endpoints/runtime/shared/failures.h"
#include "daemon/endpoints/runtime/shared/frame.h"
#include "daemon/endpoints/runtime/shared/ws_connection.h"
#include "kernel/runtime/channel.h"
#include "kernel/runtime/scope.h"

#include <optional>
#include <utility>

namespace app::daemon::endpoints::runtime::shared {

// Two optional channel ends; reading an absent one is an invalid-state error.
template <class In, class Out>
class Duplex {
 public:
  Duplex(std::optional<Channel<In>> in, std::optional<Channel<Out>> out) : in_(std::move(in)), out_(std::move(out)) {}

  const Channel<In>& incoming() const {
    if (!in_) throw quill::util::IllegalStateException("Incoming channel was not requested");
    return *in_;
  }
  const Channel<Out>& outgoing() const {
    if (!out_) throw quill::util::IllegalStateException("Outgoing channel was not requested");
    return *out_;
  }
  bool hasIncoming() const { return in_.has_value(); }
  bool hasOutgoing() const { return out_.has_value(); }

 private:
  std::optional<Channel<In>> in_;
  std::optional<Channel<Out>> out_;
};

using RawDuplex = Duplex<Frame, Frame>;

// The raw channels between a connection and its runner hold this many frames.
inline constexpr int kRawChannelCapacity = quill::runtime::kDefaultChannelBuffer;

// Launch options of a task with this name.
inline quill::runtime::LaunchOptions TaskNamed(std::string name) {
  return quill::runtime::LaunchOptions(quill::runtime::Context(std::make_shared<quill::runtime::TaskName>(std::move(name))));
}

// The failure itself when it is a cancellation, else a cancellation with its text form as message and
// the failure as cause.
std::exception_ptr CancellationFor(const std::exception_ptr& failure);

struct WsFuncs {
  // Forwards the peer's text frames to `rawIncoming` in order; any other data frame is an
  // invalid-state error. Returns when the connection has closed normally (code 1000).
  static Task<void> processIncoming(WsConnection& connection, Channel<Frame> rawIncoming);
  // Writes the frames of `rawOutgoing` in order; returns once it is closed and emptied.
  static Task<void> processOutgoing(Channel<Frame> rawOutgoing, WsConnection& connection);
  // Raises IncomingChannelClosed unless the connection closed with code 1000.
  static Task<void> throwIfNotClosedNormally(WsConnection& connection);
};

struct ChannelsFuncs {
  // Sends transform(element) to `target` for each element of `source`, in order; returns once the
  // source is closed and emptied. Closes neither channel.
  template <class T, class U, class F>
  static Task<void> mapTo(Channel<T> source, Channel<U> target, F transform) {
    for (;;) {
      auto next = co_await source.ReceiveCatching();
      if (next.IsClosed()) {
        if (next.Cause()) std::rethrow_exception(next.Cause());
        co_return;
      }
      // Named first: GCC 12 mishandles temporaries with destructors inside a co_await operand.
      auto mapped = transform(next.Value());
      auto send = target.Send(std::move(mapped));
      co_await send;
    }
  }

  // Puts typed rendezvous channels between the raw channels of `raw` and `handler`, which takes a
  // Duplex<Incoming, Outgoing>. Returns when the handler has ended and everything it sent has been
  // handed to the raw outgoing channel; fails with the handler's failure, or with a decoding or
  // encoding failure of a message.
  template <class Bundle, class Handler>
  static Task<void> channelInOut(RawDuplex raw, WsDuplexSerializers<Bundle> serializers, Handler handler) {
    using In = typename Bundle::Incoming;
    using Out = typename Bundle::Outgoing;
    std::optional<Channel<In>> typedIn;
    std::optional<Channel<Out>> typedOut;
    if (raw.hasIncoming()) typedIn.emplace(quill::runtime::kRendezvous);
    if (raw.hasOutgoing()) typedOut.emplace(quill::runtime::kRendezvous);
    co_await quill::runtime::CoroutineScope([&](quill::runtime::Scope scope) -> Task<void> {
      quill::runtime::JobPtr incomingPump;
      quill::runtime::JobPtr outgoingPump;
      if (typedIn) {
        incomingPump = scope.Launch([&]() -> Task<void> {
          try {
            co_await mapTo(raw.incoming(), *typedIn, [&](const Frame& frame) { return serializers.deserialize(frame); });
          } catch (...) {
            typedIn->Close(std::current_exception());
            throw;
          }
          typedIn->Close();
        });
      }
      if (typedOut) {
        outgoingPump = scope.Launch(mapTo(*typedOut, raw.outgoing(), [&](const Out& value) { return serializers.serialize(value); }));
      }
      std::exception_ptr failure;
      try {
        co_await quill::runtime::CoroutineScope([&](quill::runtime::Scope) -> Task<void> {
          const Duplex<In, Out> duplex(typedIn, typedOut);
          co_await handler(duplex);
        });
      } catch (...) {
        failure = std::current_exception();
      }
      if (typedOut) {
        typedOut->Close(failure);
        co_await quill::runtime::Join(outgoingPump);
      }
      if (incomingPump) {
        incomingPump->Cancel();
        typedIn->Cancel();
      }
      if (failure) std::rethrow_exception(failure);
    });
  }
};

}  // namespace app::daemon::endpoints::runtime::shared
