#pragma once
// The recorded response stream of a tracked streaming call. A detached producer runs the method's
// computation and records every message into a ServerStreamState; the client reads it through
// ReplayReaders from a position, so a call that lost its transport resumes without losing or
// repeating a message. What the client has not acknowledged stays; the producer pauses while 1500
// messages or 8 MiB of them wait.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <variant>

#include "ombrix/service/caching/erased.h"
#include "ombrix/entry/lifecycle/signals.h"
#include "ombrix/service/caching/unary_cache.h"
#include "ombrix/transport/grpc_call.h"

namespace ombrix::service::caching {

inline constexpr std::string_view kStreamTrackerTarget = "ombrix_service::caching::stream_tracker";
inline constexpr std::uint64_t kMaxUnackedMessages = 1500;
inline constexpr std::uint64_t kMaxUnackedBytes = 8388608;

struct StreamOutcome {
  enum class Kind { kRunning, kCompleted, kFailed } kind = Kind::kRunning;
  transport::Status status;  // for kFailed
};

class ServerStreamState {
 public:
  ServerStreamState(std::size_t method, Clock::time_point created) : method_(method), detached_since_(created) {}

  std::size_t method() const { return method_; }

  bool IsFull() const;
  void Push(ErasedMessage message, std::uint64_t weight);
  // The first outcome stays; readers are woken only when this one was stored.
  void Finish(StreamOutcome outcome, std::optional<std::uint64_t> total_if_completed);
  // Fails a running stream with CANCELLED "abandoned by the client" and ends its producer.
  void Abandon();
  boost::asio::awaitable<void> Abandoned() { return abandon_signal_.Wait(); }
  // Completes after an acknowledgement (or abandonment) once the producer found the buffer full.
  boost::asio::awaitable<void> AcknowledgementOrAbandon() { return producer_waker_.Wait(); }

  StreamOutcome Outcome() const;
  std::optional<std::uint64_t> TotalIfCompleted() const;
  std::uint64_t produced() const;
  std::uint64_t acknowledged() const;

  // Releases the messages before `up_to` (clamped to what was produced, with a warning).
  void Acknowledge(std::uint64_t up_to);
  // OUT_OF_RANGE for a resume position this state cannot serve: before the first message it still
  // holds, or past what was produced (the client cannot hold messages that never existed).
  std::optional<transport::Status> CheckResume(std::uint64_t position) const;

  struct End {};
  struct Nothing {};
  using Read = std::variant<Nothing, ErasedMessage, End, transport::Status>;
  Read ReadAt(std::uint64_t position) const;
  void RegisterReader(std::shared_ptr<lifecycle::WakeChannel> waker) { reader_wakers_.Register(std::move(waker)); }

  // Readers present, for the idle time-out of a state whose client went away.
  void ReaderAttached();
  void ReaderDetached(Clock::time_point now);
  bool IdleLongerThan(Clock::time_point now, Clock::duration timeout) const;

 private:
  struct Entry {
    ErasedMessage message;
    std::uint64_t weight;
  };

  const std::size_t method_;
  mutable std::shared_mutex lock_;
  std::optional<std::uint64_t> total_if_completed_;
  StreamOutcome outcome_;
  std::deque<Entry> buffer_;
  std::uint64_t produced_ = 0;
  std::uint64_t acknowledged_ = 0;
  std::uint64_t held_weight_ = 0;
  lifecycle::WakeList reader_wakers_;
  lifecycle::Notification abandon_signal_;
  lifecycle::Notification producer_waker_;

  mutable std::mutex readers_lock_;
  std::size_t readers_ = 0;
  Clock::time_point detached_since_;
};

template <class T>
using StreamResponse = transport::StatusOr<transport::Response<transport::MessageStream<T>>>;

// A stream of any method's messages, held erased, and a streaming call's outcome in that form: the
// tracker and the method frame handle every method's streams so, so that their coroutines exist once.
using ErasedStream = transport::MessageStream<ErasedMessage>;
using ErasedStreamResponse = StreamResponse<ErasedMessage>;

template <class T>
ErasedStream ErasedStreamOf(transport::MessageStream<T> stream) {
  auto source = std::make_shared<transport::MessageStream<T>>(std::move(stream));
  return ErasedStream([source]() -> boost::asio::awaitable<std::optional<ErasedStream::Item>> {
    auto item = co_await source->Next();
    if (!item) co_return std::nullopt;
    if (item->index() == 1) co_return ErasedStream::Item(std::get<1>(std::move(*item)));
    co_return ErasedStream::Item(ErasedMessage::Of(std::get<0>(std::move(*item))));
  });
}

// The messages of `stream` as T; one of another type reads as an INTERNAL "Type mismatch".
template <class T>
transport::MessageStream<T> TypedStreamOf(ErasedStream stream) {
  auto source = std::make_shared<ErasedStream>(std::move(stream));
  using Item = typename transport::MessageStream<T>::Item;
  return transport::MessageStream<T>([source]() -> boost::asio::awaitable<std::optional<Item>> {
    auto item = co_await source->Next();
    if (!item) co_return std::nullopt;
    if (item->index() == 1) co_return Item(std::get<1>(std::move(*item)));
    if (auto message = std::get<0>(std::move(*item)).template Take<T>()) co_return Item(std::move(*message));
    co_return Item(transport::Status(transport::StatusCode::kInternal, "Type mismatch"));
  });
}

template <class T>
boost::asio::awaitable<ErasedStreamResponse> ErasedResponseOf(boost::asio::awaitable<StreamResponse<T>> computation) {
  auto response = co_await std::move(computation);
  if (!response.ok()) co_return std::move(response.status());
  auto& value = response.value();
  co_return transport::Response<ErasedStream>{std::move(value.metadata), ErasedStreamOf<T>(std::move(value.message)),
                                              std::move(value.extensions)};
}

// The response stream of a tracked call: the state's messages from `position` on, then its outcome.
ErasedStream ReplayReader(std::shared_ptr<ServerStreamState> state, std::uint64_t position,
                          std::shared_ptr<const TimeSource> clock);

// Records the computation's stream into `state` until it ends, fails, or the state leaves Running.
boost::asio::awaitable<void> RecordStream(std::shared_ptr<ServerStreamState> state, const AnswerType& answer,
                                          boost::asio::awaitable<ErasedStreamResponse> computation);

// Starts the producer of a fresh tracked call on a strand of `executor`; nothing waits for it. It
// ends with the stream, or when the client abandons the stream (the work is then dropped where it
// stands, which closes the channels it reads). `answer` is a kAnswerTypeOf, which outlives it.
void SpawnProducer(const boost::asio::any_io_executor& executor, std::shared_ptr<ServerStreamState> state,
                   const AnswerType& answer, boost::asio::awaitable<ErasedStreamResponse> computation);

template <class T>
void SpawnProducer(const boost::asio::any_io_executor& executor, std::shared_ptr<ServerStreamState> state,
                   boost::asio::awaitable<StreamResponse<T>> computation) {
  SpawnProducer(executor, std::move(state), kAnswerTypeOf<T>, ErasedResponseOf<T>(std::move(computation)));
}

}  // namespace ombrix::service::caching
