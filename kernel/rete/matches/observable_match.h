#pragma once
// ObservableMatch: the form in which a match of an observed query leaves the network. It is live
// until the network retracts its match (Unsatisfied) or tears down the observation (Disposed); the
// invalidation runs the registered callbacks once, on the invalidating thread. Its state is atomic so
// that other threads (the transactor inside a change, tasks catching up) read it without locking.

#include "kernel/rete/matches/match.h"
#include "kernel/rete/matches/node_id.h"
#include "kernel/runtime/job.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <memory>
#include <string>

namespace quill::kernel::rete::impl {

class ObservableMatch final : public Match {
 public:
  // 0 live; 1, 2 invalidation under way (Unsatisfied, Disposed); 3, 4 invalidated (likewise).
  enum State : int32_t { kLive = 0, kUnsatisfying = 1, kDisposing = 2, kUnsatisfied = 3, kDisposed = 4 };

  // `owner` identifies the network that made the match; it is compared, never used.
  ObservableMatch(NodeId observerId, const void* owner, MatchPtr match);

  NodeId observerId() const { return observerId_; }
  const void* owner() const { return owner_; }
  const MatchPtr& match() const { return match_; }
  // The completion signal, made on first use: most matches never have a callback.
  const runtime::JobPtr& job() const;
  int32_t state() const { return state_.load(); }
  bool wasInvalidated() const {
    const int32_t s = state_.load();
    return s == kUnsatisfied || s == kDisposed;
  }

  // Marks the match as going, runs the callbacks, marks it gone. A second call only rewrites the
  // state; no callback runs again.
  void invalidate(InvalidationReason reason) const;
  // Runs `callback` with the reason when the match is invalidated (at once when it already was).
  runtime::Disposable beforeInvalidation(std::function<void(InvalidationReason)> callback) const;

  AnyValue value() const override { return match_->value(); }
  // This match alone.
  bool visitObservableSubmatches(const std::function<bool(const ObservableMatchPtr&)>& visit) const override;
  ValidationResultEnum validate() const override { return match_->validate(); }
  bool Equals(const Match& other) const override { return this == &other; }
  int32_t Hash() const override { return IdentityHash(this); }
  // "(<job> <observerId> <match>)"
  std::string Text() const override;

 private:
  NodeId observerId_;
  const void* owner_;
  MatchPtr match_;
  mutable std::once_flag jobOnce_;
  mutable runtime::JobPtr job_;
  mutable std::atomic<bool> hasJob_{false};
  mutable std::atomic<int32_t> state_{kLive};
};

}  // namespace quill::kernel::rete::impl
