/*
 * Passes values between tasks through a core guarded by one mutex, which holds a buffer and two
 * lists of waiting clauses, one for receives and one for sends. Copies of a Channel share that
 * core. An awaited send or receive is a select of a single clause, so it takes the same
 * registration path as a clause in a larger select: it completes at once, loses to another clause,
 * or is queued. Whoever completes a queued clause claims its Suspension, stores the outcome in the
 * clause, unlinks it, and requests the resume after the mutex is released.
 */
#pragma once
// Channels between tasks. Capacities: kRendezvous (a send waits for a receiver), a buffer of n
// elements (kBuffered means the default of 64), kUnlimited (sends never wait) and kConflated (one
// slot; a send replaces the value waiting there).
//
// Close(cause) stops further sends; receivers still get every element sent before, then the end
// (ClosedReceiveChannelException, or `cause`). Cancel(cause) closes and discards the buffer; waiting
// senders and later receivers get the cancellation. Channel<T> is a shared handle.

#include "kernel/runtime/errors.h"
#include "kernel/runtime/select.h"
#include "kernel/runtime/suspension.h"

#include <boost/container/small_vector.hpp>

#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace quill::runtime {

// With capacity 0 the test `size < capacity` never holds, so a send without a waiting receiver has
// to wait.
inline constexpr int kRendezvous = 0;
inline constexpr int kConflated = -1;
// The special capacities are negative so that they cannot collide with a real buffer size. This
// one is replaced by kDefaultChannelBuffer in the core's constructor; kConflated is kept but
// tested before the size comparison.
inline constexpr int kBuffered = -2;
inline constexpr int kUnlimited = std::numeric_limits<int>::max();
inline constexpr int kDefaultChannelBuffer = 64;

// The outcome of a non-waiting or catching channel operation: success (with the value, for
// receives), failure (full or empty right now), or closed (with the close cause, if any).
template <class T>
class ChannelResult {
 public:
  static ChannelResult Success(T value) { return ChannelResult(Kind::kSuccess, std::move(value), nullptr); }
  static ChannelResult Failure() { return ChannelResult(Kind::kFailure, std::nullopt, nullptr); }
  static ChannelResult Closed(std::exception_ptr cause) { return ChannelResult(Kind::kClosed, std::nullopt, cause); }
  // The default is a failure, which TryReceive relies on: an open channel with nothing to give
  // leaves its result untouched.
  ChannelResult() : ChannelResult(Kind::kFailure, std::nullopt, nullptr) {}

  bool IsSuccess() const { return kind_ == Kind::kSuccess; }
  // Also true for a closed result. Use IsClosed to tell a closed channel from one that is only
  // full or empty right now.
  bool IsFailure() const { return kind_ != Kind::kSuccess; }
  bool IsClosed() const { return kind_ == Kind::kClosed; }
  std::exception_ptr Cause() const { return cause_; }
  // Requires IsSuccess(); the other two kinds hold no value to refer to.
  T& Value() { return *value_; }
  // Empty for failure and for closed alike, so the close cause is lost unless Cause() is read.
  std::optional<T> ValueOrNull() && { return std::move(value_); }
  // The value; throws the close cause (or ClosedReceiveChannelException) when closed.
  T GetOrThrow() && {
    if (kind_ == Kind::kSuccess) return std::move(*value_);
    if (kind_ == Kind::kClosed) {
      if (cause_) std::rethrow_exception(cause_);
      throw ClosedReceiveChannelException("Channel was closed");
    }
    throw IllegalStateException("Trying to call 'getOrThrow' on a failed channel result");
  }

 private:
  enum class Kind { kSuccess, kFailure, kClosed };
  ChannelResult(Kind kind, std::optional<T> value, std::exception_ptr cause)
      : kind_(kind), value_(std::move(value)), cause_(std::move(cause)) {}
  Kind kind_;
  std::optional<T> value_;
  std::exception_ptr cause_;
};

using SendResult = ChannelResult<std::monostate>;

// Declared ahead because the core stores pointers to the clauses while the clauses hold the core.
template <class T>
class Channel;

namespace detail {

template <class T>
class ChannelCore;

}  // namespace detail

template <class T>
class ReceiveClause;
template <class T>
class SendClause;

namespace detail {

// The waiting clauses of a channel, linked through the clauses themselves (they live in the waiting
// tasks' frames until they are unregistered), in arrival order.
template <class Node>
class WaitList {
 public:
  Node* front() const { return head_; }
  bool empty() const { return !head_; }
  // Appends in constant time. `n` must not be in a list already, since its links are overwritten.
  // In an empty list the conditional picks head_ as the pointer to set, otherwise the old tail's
  // next_.
  void push_back(Node* n) {
    n->prev_ = tail_;
    n->next_ = nullptr;
    (tail_ ? tail_->next_ : head_) = n;
    tail_ = n;
    n->registered_ = true;
  }
  // Unlinks `n`; returns the node after it.
  Node* erase(Node* n) {
    // Saved before the links are cleared, so a loop can erase a node and go on from the returned
    // one.
    Node* next = n->next_;
    (n->prev_ ? n->prev_->next_ : head_) = n->next_;
    (n->next_ ? n->next_->prev_ : tail_) = n->prev_;
    n->prev_ = n->next_ = nullptr;
    // Tells a later Unregister that the node has already been unlinked.
    n->registered_ = false;
    return next;
  }
  void clear() {
    while (head_) erase(head_);
  }

 private:
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
};

template <class T>
class ChannelCore {
 public:
  explicit ChannelCore(int capacity)
      : capacity_(capacity == kBuffered ? kDefaultChannelBuffer : capacity), conflated_(capacity == kConflated) {}

  using Outcome = SelectClause::Outcome;

  Outcome RegisterReceive(int index, const std::shared_ptr<Suspension>& s, ReceiveClause<T>* wait);
  Outcome RegisterSend(int index, const std::shared_ptr<Suspension>& s, SendClause<T>* wait);
  void UnregisterReceive(ReceiveClause<T>* wait);
  void UnregisterSend(SendClause<T>* wait);

  ChannelResult<T> TryReceive();
  SendResult TrySend(T& value);
  bool Close(std::exception_ptr cause, bool cancel);

  bool IsClosedForSend() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Closing without cancelling leaves the waiting senders in place, and their values can still be
  // received. So the channel counts as closed for receivers only when the buffer is empty and no
  // such sender remains.
  bool IsClosedForReceive() {
    std::lock_guard lock(mutex_);
    return closed_ && buffer_.empty() && !HasLiveSender();
  }
  bool IsEmpty() {
    std::lock_guard lock(mutex_);
    return buffer_.empty() && !HasLiveSender();
  }
  std::exception_ptr CloseCause() {
    std::lock_guard lock(mutex_);
    return close_cause_;
  }
  void SetOnCancel(std::function<void(std::exception_ptr)> hook) {
    std::lock_guard lock(mutex_);
    on_cancel_ = std::move(hook);
  }

 private:
  using Resumes = boost::container::small_vector<std::shared_ptr<Suspension>, 2>;
  // Looks at the state of each wait because a sender whose select was won by another clause can
  // stay linked until it is unregistered or met by a receiver. Such a node has nothing to deliver.
  // Call with the mutex held.
  bool HasLiveSender() const {
    for (const SendClause<T>* s = senders_.front(); s; s = s->next_) {
      if (s->s_->winner() == Suspension::kFree || s->s_->winner() == Suspension::kBusy) return true;
    }
    return false;
  }
  // Reads close_cause_, so the mutex must be held. A channel closed without a cause gives a
  // ClosedSendChannelException.
  std::exception_ptr SendFailure() const {
    return close_cause_ ? close_cause_ : MakeError<ClosedSendChannelException>("Channel was closed");
  }
  // After a receive from a full buffer: moves the first waiting sender's value into the buffer.
  void Refill(Resumes& resumes);
  // Called after the mutex is released, so that a resumed task can use the channel without running
  // into the lock its waker still holds. The shared pointers keep the Suspensions alive until
  // then.
  static void ResumeAll(Resumes& resumes) {
    for (auto& s : resumes) s->RequestResume();
  }

  // Guards the buffer, both lists, the close state and the hook, and also the result and link
  // fields of clauses that are queued.
  std::mutex mutex_;
  const int capacity_;
  const bool conflated_;
  std::deque<T> buffer_;
  // Each linked clause has a non-null `s_`: it is set before the clause is linked and moved out
  // only after it is unlinked. The loops over the lists dereference it without a check.
  WaitList<ReceiveClause<T>> receivers_;
  WaitList<SendClause<T>> senders_;
  // Goes from false to true once and never back; close_cause_ is written in that same step only.
  bool closed_ = false;
  std::exception_ptr close_cause_;
  std::function<void(std::exception_ptr)> on_cancel_;

  friend class ReceiveClause<T>;
  friend class SendClause<T>;
};

}  // namespace detail

// A receive, usable in Select; its result is a catching ChannelResult.
template <class T>
class ReceiveClause final : public SelectClause {
 public:
  explicit ReceiveClause(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Outcome RegisterOrComplete(int index, const std::shared_ptr<Suspension>& s) override {
    return core_->RegisterReceive(index, s, this);
  }
  void Unregister() override { core_->UnregisterReceive(this); }
  // Meaningful once this clause has won its select. Until then it is the default failure.
  ChannelResult<T>& result() { return result_; }

 private:
  friend class detail::ChannelCore<T>;
  friend class detail::WaitList<ReceiveClause>;
  std::shared_ptr<detail::ChannelCore<T>> core_;
  // Written under the channel's mutex, either by the registering call itself or by the peer that
  // completes the wait.
  ChannelResult<T> result_;
  // While waiting in the channel: the wait, this clause's index in it and the list links.
  std::shared_ptr<Suspension> s_;
  int clause_ = 0;
  bool registered_ = false;
  ReceiveClause* prev_ = nullptr;
  ReceiveClause* next_ = nullptr;
};

// A send, usable in Select; a send into a closed channel makes the select throw.
template <class T>
class SendClause final : public SelectClause {
 public:
  SendClause(std::shared_ptr<detail::ChannelCore<T>> core, T&& value)
      : core_(std::move(core)), value_(std::move(value)) {}
  Outcome RegisterOrComplete(int index, const std::shared_ptr<Suspension>& s) override {
    return core_->RegisterSend(index, s, this);
  }
  void Unregister() override { core_->UnregisterSend(this); }
  // A send has no result object, so a closed channel is reported here. `failure_` is set by a
  // registration that finds the channel closed, or by a cancel that hits a waiting send.
  void Rethrow() override {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  friend class detail::ChannelCore<T>;
  friend class detail::WaitList<SendClause>;
  std::shared_ptr<detail::ChannelCore<T>> core_;
  // Stays in the clause while the send waits and is moved out only when a receiver or the buffer
  // takes it.
  T value_;
  std::exception_ptr failure_;
  std::shared_ptr<Suspension> s_;
  int clause_ = 0;
  bool registered_ = false;
  SendClause* prev_ = nullptr;
  SendClause* next_ = nullptr;
};

namespace detail {

// Tries the buffer first, then waiting senders, then the closed state, and queues the clause only
// if none applies. That order keeps elements in sending order and delivers everything sent before
// a close.
template <class T>
SelectClause::Outcome ChannelCore<T>::RegisterReceive(int index, const std::shared_ptr<Suspension>& s,
                                                      ReceiveClause<T>* wait) {
  Resumes resumes;
  {
    std::lock_guard lock(mutex_);
    if (!buffer_.empty()) {
      // Claims before touching the buffer: if another clause of the select has won, the element
      // must stay for the next receiver.
      if (!s->TryClaim(index)) return Outcome::kLost;
      wait->result_ = ChannelResult<T>::Success(std::move(buffer_.front()));
      buffer_.pop_front();
      // With capacity 2, buffer [1, 2] and a sender waiting with 3, this receive takes 1 and the
      // refill leaves [2, 3].
      Refill(resumes);
    } else {
      bool done = false;
      for (SendClause<T>* sender = senders_.front(); sender && !done;) {
        if (sender->s_ == s) {  // a send clause of the same select
          sender = sender->next_;
          continue;
        }
        // Both waits may be racing with other channels, so they are reserved together. If this
        // side is taken, nothing has been moved; if only the peer is taken, its dead node is
        // dropped and the loop tries the next sender.
        switch (Suspension::ReservePair(*s, *sender->s_)) {
          case Suspension::PairClaim::kOwnTaken:
            return Outcome::kLost;
          case Suspension::PairClaim::kPeerTaken:
            sender = senders_.erase(sender);
            continue;
          case Suspension::PairClaim::kBoth:
            break;
        }
        // The value is moved between the reservation and the two Finish calls, so neither side is
        // marked finished before the result is in place.
        wait->result_ = ChannelResult<T>::Success(std::move(sender->value_));
        senders_.erase(sender);
        s->Finish(index);
        sender->s_->Finish(sender->clause_);
        resumes.push_back(std::move(sender->s_));
        done = true;
      }
      if (!done) {
        // Checked after the senders, because those that were waiting when the channel closed still
        // count as sent before the end.
        if (closed_) {
          if (!s->TryClaim(index)) return Outcome::kLost;
          wait->result_ = ChannelResult<T>::Closed(close_cause_);
        } else {
          wait->s_ = s;
          wait->clause_ = index;
          receivers_.push_back(wait);
          return Outcome::kRegistered;
        }
      }
    }
  }
  // Wakes only the senders. The receiving task itself learns of its success from kWon.
  ResumeAll(resumes);
  return Outcome::kWon;
}

// Unlinks senders from the front until one can still be claimed and moves its value to the back of
// the buffer. It stops after one, since the receive freed one slot. Call with the mutex held and
// resume the collected waits later.
template <class T>
void ChannelCore<T>::Refill(Resumes& resumes) {
  while (SendClause<T>* sender = senders_.front()) {
    senders_.erase(sender);
    if (sender->s_->TryClaim(sender->clause_)) {
      buffer_.push_back(std::move(sender->value_));
      resumes.push_back(std::move(sender->s_));
      return;
    }
  }
}

template <class T>
SelectClause::Outcome ChannelCore<T>::RegisterSend(int index, const std::shared_ptr<Suspension>& s,
                                                   SendClause<T>* wait) {
  Resumes resumes;
  {
    std::lock_guard lock(mutex_);
    if (closed_) {
      if (!s->TryClaim(index)) return Outcome::kLost;
      // Reported as a win, so that the select ends with this clause and Rethrow can raise the
      // failure.
      wait->failure_ = SendFailure();
      return Outcome::kWon;
    }
    bool done = false;
    // Receivers come before the buffer: a live one waits only while the buffer is empty, so
    // handing it the value directly does not overtake an older element.
    for (ReceiveClause<T>* receiver = receivers_.front(); receiver && !done;) {
      if (receiver->s_ == s) {  // a receive clause of the same select
        receiver = receiver->next_;
        continue;
      }
      switch (Suspension::ReservePair(*s, *receiver->s_)) {
        case Suspension::PairClaim::kOwnTaken:
          return Outcome::kLost;
        case Suspension::PairClaim::kPeerTaken:
          receiver = receivers_.erase(receiver);
          continue;
        case Suspension::PairClaim::kBoth:
          break;
      }
      receiver->result_ = ChannelResult<T>::Success(std::move(wait->value_));
      receivers_.erase(receiver);
      s->Finish(index);
      receiver->s_->Finish(receiver->clause_);
      resumes.push_back(std::move(receiver->s_));
      done = true;
    }
    if (!done) {
      if (conflated_) {
        if (!s->TryClaim(index)) return Outcome::kLost;
        // Sends of 1, 2 and 3 with no receiver leave only 3 in the buffer, and none of them waits.
        buffer_.clear();
        buffer_.push_back(std::move(wait->value_));
      } else if (static_cast<int>(buffer_.size()) < capacity_) {
        if (!s->TryClaim(index)) return Outcome::kLost;
        // With capacity 64 the first 64 sends without a receiver end here and the 65th is queued
        // below.
        buffer_.push_back(std::move(wait->value_));
      } else {
        wait->s_ = s;
        wait->clause_ = index;
        senders_.push_back(wait);
        return Outcome::kRegistered;
      }
    }
  }
  ResumeAll(resumes);
  return Outcome::kWon;
}

template <class T>
void ChannelCore<T>::UnregisterReceive(ReceiveClause<T>* wait) {
  // Declared before the lock and so destroyed after it: if this is the last reference, the
  // Suspension is freed outside the mutex.
  std::shared_ptr<Suspension> dropped;
  std::lock_guard lock(mutex_);
  // A peer may have unlinked the clause already. Taking the mutex also waits for a peer that is
  // still writing into it, so the clause can be destroyed once this returns.
  if (wait->registered_) receivers_.erase(wait);
  dropped = std::move(wait->s_);
}

template <class T>
void ChannelCore<T>::UnregisterSend(SendClause<T>* wait) {
  std::shared_ptr<Suspension> dropped;
  std::lock_guard lock(mutex_);
  if (wait->registered_) senders_.erase(wait);
  dropped = std::move(wait->s_);
}

template <class T>
ChannelResult<T> ChannelCore<T>::TryReceive() {
  Resumes resumes;
  ChannelResult<T> result;
  {
    std::lock_guard lock(mutex_);
    if (!buffer_.empty()) {
      result = ChannelResult<T>::Success(std::move(buffer_.front()));
      buffer_.pop_front();
      Refill(resumes);
    } else {
      while (SendClause<T>* sender = senders_.front()) {
        senders_.erase(sender);
        // There is no wait of its own to reserve here, so claiming the sender is enough. One that
        // was won elsewhere is dropped and the next is tried.
        if (sender->s_->TryClaim(sender->clause_)) {
          result = ChannelResult<T>::Success(std::move(sender->value_));
          resumes.push_back(std::move(sender->s_));
          break;
        }
      }
      // An empty `resumes` means that no sender delivered a value. The result is then closed or
      // stays the default failure.
      if (resumes.empty() && closed_) result = ChannelResult<T>::Closed(close_cause_);
    }
  }
  ResumeAll(resumes);
  return result;
}

// Moves from `value` only when a receiver or the buffer takes it; on a closed or failure result it
// is untouched.
template <class T>
SendResult ChannelCore<T>::TrySend(T& value) {
  Resumes resumes;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return SendResult::Closed(close_cause_);
    while (!receivers_.empty() && resumes.empty()) {
      ReceiveClause<T>* receiver = receivers_.front();
      receivers_.erase(receiver);
      if (receiver->s_->TryClaim(receiver->clause_)) {
        receiver->result_ = ChannelResult<T>::Success(std::move(value));
        resumes.push_back(std::move(receiver->s_));
      }
    }
    if (resumes.empty()) {
      if (conflated_) {
        buffer_.clear();
        buffer_.push_back(std::move(value));
      } else if (static_cast<int>(buffer_.size()) < capacity_) {
        buffer_.push_back(std::move(value));
      } else {
        return SendResult::Failure();
      }
    }
  }
  ResumeAll(resumes);
  return SendResult::Success({});
}

template <class T>
bool ChannelCore<T>::Close(std::exception_ptr cause, bool cancel) {
  Resumes resumes;
  bool first = false;
  // Receives the discarded elements, so their destructors run at the end of the function, after
  // the mutex is released.
  std::deque<T> dropped;
  std::function<void(std::exception_ptr)> hook;
  {
    std::lock_guard lock(mutex_);
    // Only the first close sets the cause. After Close() without a cause, a later Cancel still
    // empties the buffer, but waiting senders then fail with ClosedSendChannelException.
    if (!closed_) {
      first = true;
      closed_ = true;
      close_cause_ = cause;
    }
    // A live receiver waits only when there is nothing to deliver, so each can be given the closed
    // result at once.
    while (ReceiveClause<T>* receiver = receivers_.front()) {
      receivers_.erase(receiver);
      if (receiver->s_->TryClaim(receiver->clause_)) {
        receiver->result_ = ChannelResult<T>::Closed(close_cause_);
        resumes.push_back(std::move(receiver->s_));
      }
    }
    if (cancel) {
      dropped.swap(buffer_);
      while (SendClause<T>* sender = senders_.front()) {
        senders_.erase(sender);
        if (sender->s_->TryClaim(sender->clause_)) {
          sender->failure_ = SendFailure();
          resumes.push_back(std::move(sender->s_));
        }
      }
      // Taken out under the lock, so a second Cancel does not run the same hook again.
      hook = std::exchange(on_cancel_, nullptr);
    }
  }
  ResumeAll(resumes);
  // Runs without the mutex, so the hook may call back into the channel. It gets the cause of this
  // call, even if an earlier close set another.
  if (hook) hook(cause);
  return first;
}

}  // namespace detail

template <class T>
class Channel {
 public:
  explicit Channel(int capacity = kRendezvous) : core_(std::make_shared<detail::ChannelCore<T>>(capacity)) {}

  // Sends, waiting while the channel is full; throws when closed (the close cause, or
  // ClosedSendChannelException) or when the task is cancelled.
  auto Send(T value) const { return SendAwaiter(core_, std::move(value)); }
  // Receives, waiting while the channel is empty; throws when closed and drained.
  auto Receive() const { return ReceiveAwaiter<false>(core_); }
  // Receives; a closed channel gives a closed result instead of throwing.
  auto ReceiveCatching() const { return ReceiveAwaiter<true>(core_); }

  SendResult TrySend(T value) const { return core_->TrySend(value); }
  ChannelResult<T> TryReceive() const { return core_->TryReceive(); }

  // False when already closed.
  bool Close(std::exception_ptr cause = nullptr) const { return core_->Close(std::move(cause), false); }
  // Closes with a cancellation (`cause` itself when it is one) and discards the buffered elements.
  void Cancel(std::exception_ptr cause = nullptr) const {
    core_->Close(AsCancellation(cause, "Channel was cancelled"), true);
  }

  bool IsClosedForSend() const { return core_->IsClosedForSend(); }
  bool IsClosedForReceive() const { return core_->IsClosedForReceive(); }
  bool IsEmpty() const { return core_->IsEmpty(); }

  ReceiveClause<T> OnReceive() const { return ReceiveClause<T>(core_); }
  SendClause<T> OnSend(T value) const { return SendClause<T>(core_, std::move(value)); }

  // Runs `hook` with the cause when the channel is cancelled (producers stop their task with it).
  void SetOnCancel(std::function<void(std::exception_ptr)> hook) const { core_->SetOnCancel(std::move(hook)); }

  // Compares identity: copies of one channel are equal, two separately made channels are not.
  bool operator==(const Channel& other) const { return core_ == other.core_; }

 private:
  class SendAwaiter {
   public:
    SendAwaiter(std::shared_ptr<detail::ChannelCore<T>> core, T&& value) : clause_(std::move(core), std::move(value)) {}
    // The attempt is made in await_suspend, because registering needs a wait to claim even when
    // the send can complete at once.
    bool await_ready() { return false; }
    template <RuntimePromise P>
    bool await_suspend(std::coroutine_handle<P> h) {
      // Set here and not in the constructor, so that it points into the awaiter that is actually
      // being awaited. It must stay in place until await_resume.
      clause_ptr_ = &clause_;
      return core_.Suspend(&clause_ptr_, 1, h, h.promise().context());
    }
    void await_resume() { core_.Resume(&clause_ptr_); }

   private:
    SendClause<T> clause_;
    SelectClause* clause_ptr_ = nullptr;
    detail::SelectCore core_;
  };

  template <bool kCatching>
  class ReceiveAwaiter {
   public:
    explicit ReceiveAwaiter(std::shared_ptr<detail::ChannelCore<T>> core) : clause_(std::move(core)) {}
    bool await_ready() { return false; }
    template <RuntimePromise P>
    bool await_suspend(std::coroutine_handle<P> h) {
      clause_ptr_ = &clause_;
      return core_.Suspend(&clause_ptr_, 1, h, h.promise().context());
    }
    auto await_resume() {
      core_.Resume(&clause_ptr_);
      // Both forms share the wait and differ only here: the catching one hands over the result as
      // it is, the other turns a closed result into an exception.
      if constexpr (kCatching) {
        return std::move(clause_.result());
      } else {
        return std::move(clause_.result()).GetOrThrow();
      }
    }

   private:
    ReceiveClause<T> clause_;
    SelectClause* clause_ptr_ = nullptr;
    detail::SelectCore core_;
  };

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

}  // namespace quill::runtime
