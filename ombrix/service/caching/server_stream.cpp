/*
 * Records a computation's messages in a bounded buffer and replays them to readers. RecordStream
 * pulls messages and pushes them into the state, waiting while the buffer is full; ReplayReader
 * reads by absolute position and sleeps on a wake channel when nothing is there yet. Reading
 * removes nothing: acknowledgements free the buffer and wake the producer. The first outcome
 * stored ends the recording, and readers receive it after the messages still kept.
 */
#include "ombrix/service/caching/server_stream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <string>

#include "ombrix/logging/log.h"

namespace ombrix::service::caching {

bool ServerStreamState::IsFull() const {
  std::shared_lock lock(lock_);
  // The weight is tested before a push, not with the coming message included, so one message can
  // carry the total past the limit: at 8,000,000 bytes held, a message of 1,000,000 is still
  // accepted and the buffer then counts as full.
  return produced_ - acknowledged_ > kMaxUnackedMessages - 1 || held_weight_ >= kMaxUnackedBytes;
}

void ServerStreamState::Push(ErasedMessage message, std::uint64_t weight) {
  {
    std::unique_lock lock(lock_);
    held_weight_ += weight;
    buffer_.push_back(Entry{std::move(message), weight});
    ++produced_;
  }
  reader_wakers_.WakeAll();
}

void ServerStreamState::Finish(StreamOutcome outcome, std::optional<std::uint64_t> total_if_completed) {
  {
    std::unique_lock lock(lock_);
    // Abandonment and the producer can both try to finish the stream; whichever takes the lock
    // first decides the outcome and its total.
    if (outcome_.kind != StreamOutcome::Kind::kRunning) return;
    outcome_ = std::move(outcome);
    total_if_completed_ = total_if_completed;
  }
  reader_wakers_.WakeAll();
}

void ServerStreamState::Abandon() {
  // The outcome is stored before the signals, so a producer woken from its wait for buffer space
  // finds the stream no longer running and stops.
  Finish({StreamOutcome::Kind::kFailed, transport::Status(transport::StatusCode::kCancelled, "abandoned by the client")},
         std::nullopt);
  abandon_signal_.Notify();
  producer_waker_.Notify();
}

StreamOutcome ServerStreamState::Outcome() const {
  std::shared_lock lock(lock_);
  return outcome_;
}

std::optional<std::uint64_t> ServerStreamState::TotalIfCompleted() const {
  std::shared_lock lock(lock_);
  return total_if_completed_;
}

std::uint64_t ServerStreamState::produced() const {
  std::shared_lock lock(lock_);
  return produced_;
}

std::uint64_t ServerStreamState::acknowledged() const {
  std::shared_lock lock(lock_);
  return acknowledged_;
}

void ServerStreamState::Acknowledge(std::uint64_t up_to) {
  {
    std::unique_lock lock(lock_);
    // An acknowledgement below the current mark, such as a late or repeated one, releases nothing.
    if (up_to >= acknowledged_) {
      if (up_to > produced_) {
        OMBRIX_WARN(kStreamTrackerTarget, "Clamping an ACK beyond the stored range: " + std::to_string(up_to) + " > " +
                                              std::to_string(produced_));
        up_to = produced_;
      }
      // The front of the buffer is message number acknowledged_, so the counter, the weight and
      // the deque must move together. With 3 acknowledged and 10 produced, an ACK of 12 is clamped
      // to 10 and pops seven entries.
      for (; acknowledged_ < up_to; ++acknowledged_) {
        held_weight_ -= buffer_.front().weight;
        buffer_.pop_front();
      }
    }
  }
  producer_waker_.Notify();
}

std::optional<transport::Status> ServerStreamState::CheckResume(std::uint64_t position) const {
  std::shared_lock lock(lock_);
  if (position < acknowledged_)
    return transport::Status(transport::StatusCode::kOutOfRange,
                             "Resume position " + std::to_string(position) + " is before the first kept message " +
                                 std::to_string(acknowledged_) + ": the messages before it were acknowledged");
  // A position equal to produced_ is accepted: the reader has everything so far and continues with
  // the next message or the outcome.
  if (position > produced_)
    return transport::Status(transport::StatusCode::kOutOfRange,
                             "Resume position " + std::to_string(position) + " is past the " +
                                 std::to_string(produced_) + " messages produced");
  return std::nullopt;
}

ServerStreamState::Read ServerStreamState::ReadAt(std::uint64_t position) const {
  std::shared_lock lock(lock_);
  // Repeats the lower bound of CheckResume because an acknowledgement may overtake a reader after
  // its position was checked.
  if (position < acknowledged_ && position < produced_)
    return transport::Status(transport::StatusCode::kOutOfRange,
                             "Messages before " + std::to_string(acknowledged_) + " were acknowledged");
  // Positions count from the start of the stream, while the buffer starts at acknowledged_: with 5
  // acknowledged, position 7 is buffer_[2]. Messages are looked up before the outcome, so a
  // finished stream still delivers what it holds.
  if (position >= acknowledged_ && position < produced_) return buffer_[position - acknowledged_].message;
  switch (outcome_.kind) {
    case StreamOutcome::Kind::kRunning:
      return Nothing{};
    case StreamOutcome::Kind::kCompleted:
      return End{};
    case StreamOutcome::Kind::kFailed:
      break;
  }
  return outcome_.status;
}

void ServerStreamState::ReaderAttached() {
  std::lock_guard lock(readers_lock_);
  ++readers_;
}

void ServerStreamState::ReaderDetached(Clock::time_point now) {
  std::lock_guard lock(readers_lock_);
  // The idle time starts when the last reader leaves; IdleLongerThan ignores it while any reader
  // is attached.
  if (--readers_ == 0) detached_since_ = now;
}

bool ServerStreamState::IdleLongerThan(Clock::time_point now, Clock::duration timeout) const {
  std::lock_guard lock(readers_lock_);
  return readers_ == 0 && now - detached_since_ >= timeout;
}

ErasedStream ReplayReader(std::shared_ptr<ServerStreamState> state, std::uint64_t position,
                          std::shared_ptr<const TimeSource> clock) {
  // Ties the reader count to the cursor's lifetime. Copies of the stream function share one
  // cursor, so a reader is attached and detached exactly once, even when the stream is dropped
  // midway.
  struct Cursor {
    Cursor(std::shared_ptr<ServerStreamState> state_in, std::uint64_t position_in,
           std::shared_ptr<const TimeSource> clock_in)
        : state(std::move(state_in)), position(position_in), clock(std::move(clock_in)) {
      state->ReaderAttached();
    }
    Cursor(const Cursor&) = delete;
    ~Cursor() { state->ReaderDetached(clock->Now()); }
    std::shared_ptr<ServerStreamState> state;
    std::uint64_t position;
    std::shared_ptr<const TimeSource> clock;
  };
  auto cursor = std::make_shared<Cursor>(std::move(state), position, std::move(clock));
  using Item = ErasedStream::Item;
  return ErasedStream([cursor]() -> boost::asio::awaitable<std::optional<Item>> {
    // The outer optional is empty when there is nothing to deliver yet; an inner empty optional is
    // the end of the stream. Only a message advances the position, so reading again after the end
    // or a failure gives the same answer.
    auto deliver = [&cursor](ServerStreamState::Read read) -> std::optional<std::optional<Item>> {
      if (auto* message = std::get_if<ErasedMessage>(&read)) {
        ++cursor->position;
        return std::optional<Item>(Item(std::move(*message)));
      }
      if (std::holds_alternative<ServerStreamState::End>(read)) return std::optional<Item>();
      if (auto* status = std::get_if<transport::Status>(&read)) return std::optional<Item>(Item(*status));
      return std::nullopt;
    };
    for (;;) {
      if (auto item = deliver(cursor->state->ReadAt(cursor->position))) co_return std::move(*item);
      auto waker = co_await lifecycle::NewWakeChannel();
      cursor->state->RegisterReader(waker);
      // Reads again after registering, since a message or outcome stored between the first read
      // and the registration would have woken nobody and the reader could sleep on.
      if (auto item = deliver(cursor->state->ReadAt(cursor->position))) co_return std::move(*item);
      co_await waker->async_receive(boost::asio::use_awaitable);
    }
  });
}

boost::asio::awaitable<void> RecordStream(std::shared_ptr<ServerStreamState> state, const AnswerType& answer,
                                          boost::asio::awaitable<ErasedStreamResponse> computation) {
  using Kind = StreamOutcome::Kind;
  auto fail = [&state](transport::Status status) { state->Finish({Kind::kFailed, std::move(status)}, std::nullopt); };
  std::optional<ErasedStream> stream;
  try {
    auto response = co_await std::move(computation);
    if (!response.ok()) co_return fail(std::move(response.status()));
    stream.emplace(std::move(response.value().message));
  } catch (const boost::system::system_error& error) {
    // Cancellation leaves the coroutine as an exception instead of being recorded as a failed
    // computation.
    if (error.code() == boost::asio::error::operation_aborted) throw;
    co_return fail(ComputationAborted(std::current_exception()));
  } catch (...) {
    co_return fail(ComputationAborted(std::current_exception()));
  }
  std::uint64_t count = 0;
  for (;;) {
    if (state->Outcome().kind != Kind::kRunning) co_return;
    // Space is checked before the next message is requested, so a full buffer holds back the
    // computation itself. After the wait the loop starts over, because a wake-up may come from
    // abandonment or from an ACK that released nothing.
    if (state->IsFull()) {
      co_await state->AcknowledgementOrAbandon();
      continue;
    }
    std::optional<ErasedStream::Item> item;
    try {
      item = co_await stream->Next();
    } catch (const boost::system::system_error& error) {
      if (error.code() == boost::asio::error::operation_aborted) throw;
      co_return fail(ComputationAborted(std::current_exception()));
    } catch (...) {
      co_return fail(ComputationAborted(std::current_exception()));
    }
    if (!item) co_return state->Finish({Kind::kCompleted, {}}, count);
    if (item->index() == 1) co_return fail(std::get<1>(std::move(*item)));
    ++count;
    // The weight must be taken before the next statement moves the message away.
    auto weight = static_cast<std::uint64_t>(answer.weight(std::get<0>(*item)));
    state->Push(std::get<0>(std::move(*item)), weight);
  }
}

void SpawnProducer(const boost::asio::any_io_executor& executor, std::shared_ptr<ServerStreamState> state,
                   const AnswerType& answer, boost::asio::awaitable<ErasedStreamResponse> computation) {
  // The lambda captures nothing and takes its state as parameters, which are kept in the coroutine
  // frame; captures would die with the lambda object when this function returns.
  auto run = [](std::shared_ptr<ServerStreamState> state, const AnswerType& answer,
                boost::asio::awaitable<ErasedStreamResponse> computation) -> boost::asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    // When either side completes, the operator cancels the other, so abandonment also interrupts a
    // computation that is waiting. The strand below keeps the two branches from running at the
    // same time.
    co_await (state->Abandoned() || RecordStream(state, answer, std::move(computation)));
  };
  boost::asio::co_spawn(boost::asio::make_strand(executor), run(std::move(state), answer, std::move(computation)),
                        boost::asio::detached);
}

}  // namespace ombrix::service::caching
