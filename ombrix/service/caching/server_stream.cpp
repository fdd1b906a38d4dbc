#include "ombrix/service/caching/server_stream.h"

#include <string>

#include "ombrix/logging/log.h"

namespace ombrix::service::caching {

bool ServerStreamState::IsFull() const {
  std::shared_lock lock(lock_);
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
    if (outcome_.kind != StreamOutcome::Kind::kRunning) return;
    outcome_ = std::move(outcome);
    total_if_completed_ = total_if_completed;
  }
  reader_wakers_.WakeAll();
}

void ServerStreamState::Abandon() {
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
    if (up_to >= acknowledged_) {
      if (up_to > produced_) {
        OMBRIX_WARN(kStreamTrackerTarget, "Clamping an ACK beyond the stored range: " + std::to_string(up_to) + " > " +
                                              std::to_string(produced_));
        up_to = produced_;
      }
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
  if (position > produced_)
    return transport::Status(transport::StatusCode::kOutOfRange,
                             "Resume position " + std::to_string(position) + " is past the " +
                                 std::to_string(produced_) + " messages produced");
  return std::nullopt;
}

ServerStreamState::Read ServerStreamState::ReadAt(std::uint64_t position) const {
  std::shared_lock lock(lock_);
  if (position < acknowledged_ && position < produced_)
    return transport::Status(transport::StatusCode::kOutOfRange,
                             "Messages before " + std::to_string(acknowledged_) + " were acknowledged");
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
  if (--readers_ == 0) detached_since_ = now;
}

bool ServerStreamState::IdleLongerThan(Clock::time_point now, Clock::duration timeout) const {
  std::lock_guard lock(readers_lock_);
  return readers_ == 0 && now - detached_since_ >= timeout;
}

}  // namespace ombrix::service::caching
