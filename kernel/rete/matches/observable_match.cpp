/*
 * Ties a one-way state change to callbacks through a job that exists only once something asks for
 * it. invalidate() writes the transitional state, completes the job if there is one, then writes
 * the final state. A callback hangs on the job and works out its reason from the state, so the
 * state must be written before the job completes.
 */
#include "kernel/rete/matches/observable_match.h"

namespace quill::kernel::rete::impl {

ObservableMatch::ObservableMatch(NodeId observerId, const void* owner, MatchPtr match)
    : observerId_(observerId), owner_(owner), match_(std::move(match)) {
  if (!match_) throw util::IllegalArgumentException("match");
}

const runtime::JobPtr& ObservableMatch::job() const {
  // job_ is assigned before hasJob_ turns true, so invalidate(), which reads job_ without passing
  // through the once-flag, finds a finished pointer whenever it sees the flag set.
  std::call_once(jobOnce_, [this] {
    job_ = runtime::Job::Create();
    hasJob_.store(true);
  });
  return job_;
}

// Without a job nobody registered a callback; a registration that races with this call sees the
// state it wrote and completes the job itself (both stores and loads are sequentially consistent).
void ObservableMatch::invalidate(InvalidationReason reason) const {
  const bool unsatisfied = reason == InvalidationReason::Unsatisfied;
  state_.store(unsatisfied ? kUnsatisfying : kDisposing);
  if (hasJob_.load()) job_->Complete();
  state_.store(unsatisfied ? kUnsatisfied : kDisposed);
}

runtime::Disposable ObservableMatch::beforeInvalidation(std::function<void(InvalidationReason)> callback) const {
  const runtime::JobPtr& signal = job();
  runtime::Disposable registration = signal->InvokeOnCompletion([this, callback = std::move(callback)](std::exception_ptr) {
    // Completion carries no reason of its own, so it is read from the state; both the transitional
    // and the final value count, because a late registration may see either.
    const int32_t s = state_.load();
    if (s == kUnsatisfying || s == kUnsatisfied) {
      callback(InvalidationReason::Unsatisfied);
    } else if (s == kDisposing || s == kDisposed) {
      callback(InvalidationReason::Disposed);
    } else {
      throw util::IllegalStateException("unexpected state " + std::to_string(s));
    }
  });
  if (state_.load() != kLive) signal->Complete();
  return registration;
}

bool ObservableMatch::visitObservableSubmatches(const std::function<bool(const ObservableMatchPtr&)>& visit) const {
  return visit(std::static_pointer_cast<const ObservableMatch>(shared_from_this()));
}

// Printing goes through job(), so it creates the signal when there was none.
std::string ObservableMatch::Text() const { return "(" + job()->Text() + " " + observerId_.Text() + " " + match_->Text() + ")"; }

}  // namespace quill::kernel::rete::impl
