#pragma once
// Suspension: one suspended wait of a task on one or more events (a channel operation, a select over
// several clauses, a join, a timer). Exactly one party wins it: an event, by claiming it with its
// clause index, or the cancellation of the waiting task. The winner then asks for the resumption;
// the task resumes only after it has finished suspending (so registration code in await_suspend
// never races with the resumed task).

#include "kernel/runtime/dispatcher.h"
#include "kernel/runtime/job.h"
#include "kernel/runtime/recycling.h"
#include "kernel/runtime/task.h"

#include <atomic>
#include <coroutine>
#include <exception>
#include <memory>
#include <thread>

namespace quill::runtime {

// A suspension is also its task's cancellation listener: one node, allocated from the recycled
// blocks, per wait.
class Suspension : public JobListener {
 public:
  static constexpr int kFree = -1;
  static constexpr int kBusy = -2;  // a peer is completing a two-sided hand-over
  static constexpr int kCancelled = -3;

  Suspension(std::coroutine_handle<> handle, const Context* context) : handle_(handle), context_(context) {}
  static std::shared_ptr<Suspension> Make(std::coroutine_handle<> handle, const Context* context) {
    return std::allocate_shared<Suspension>(detail::RecyclingAllocator<Suspension>(), handle, context);
  }

  // Claims the suspension for clause `index`; false when someone else already has.
  bool TryClaim(int index) {
    int expected = kFree;
    while (!state_.compare_exchange_weak(expected, index, std::memory_order_acq_rel)) {
      if (expected != kBusy && expected != kFree) return false;
      if (expected == kBusy) std::this_thread::yield();
      expected = kFree;
    }
    return true;
  }
  // First half of a two-sided claim: reserves the suspension; follow with Finish or Release.
  bool TryReserve() { return TryClaim(kBusy); }
  void Finish(int index) { state_.store(index, std::memory_order_release); }
  void Release() { state_.store(kFree, std::memory_order_release); }

  enum class PairClaim { kBoth, kOwnTaken, kPeerTaken };
  // Reserves `own` and `peer` for a hand-over between two waiting tasks. Reservations are taken in
  // address order, so two tasks that each find the other in a channel never wait on each other.
  static PairClaim ReservePair(Suspension& own, Suspension& peer) {
    const bool own_first = &own < &peer;
    Suspension& first = own_first ? own : peer;
    Suspension& second = own_first ? peer : own;
    if (!first.TryReserve()) return own_first ? PairClaim::kOwnTaken : PairClaim::kPeerTaken;
    if (!second.TryReserve()) {
      first.Release();
      return own_first ? PairClaim::kPeerTaken : PairClaim::kOwnTaken;
    }
    return PairClaim::kBoth;
  }

  int winner() const { return state_.load(std::memory_order_acquire); }
  bool cancelled() const { return winner() == kCancelled; }
  std::exception_ptr error() const { return error_; }
  void set_error(std::exception_ptr e) { error_ = std::move(e); }

  // Called by the winner. Resumes through the task's dispatcher unless the task is still suspending,
  // in which case the task goes on without suspending.
  void RequestResume() {
    if (phase_.exchange(kResumeRequested, std::memory_order_acq_rel) == kSuspended) ResumeIn(*context_, handle_);
  }
  // Called at the end of await_suspend: true when the task should stay suspended.
  bool FinishSuspending() { return phase_.exchange(kSuspended, std::memory_order_acq_rel) != kResumeRequested; }

  // Makes a cancellation of `job` win the suspension with the job's cancellation cause.
  void WatchCancellation(Job* job, const std::shared_ptr<Suspension>& self) {
    if (!job) return;
    if (job->AddCancellingListener(self)) {
      watched_ = job;
    } else if (auto cause = job->CancellationCause()) {
      OnJobEvent(cause);
    }
  }
  void OnJobEvent(const std::exception_ptr& cause) noexcept override {
    if (TryClaim(kCancelled)) {
      set_error(cause);
      RequestResume();
    }
  }
  void StopWatching() {
    if (Job* job = std::exchange(watched_, nullptr)) job->RemoveListener(*this);
  }

  const Context* context() const { return context_; }

 private:
  static constexpr int kSuspending = 0;
  static constexpr int kSuspended = 1;
  static constexpr int kResumeRequested = 2;

  std::atomic<int> state_{kFree};
  std::atomic<int> phase_{kSuspending};
  std::coroutine_handle<> handle_;
  const Context* context_;
  std::exception_ptr error_;
  Job* watched_ = nullptr;  // the job whose cancellation is watched; it outlives the wait
};

// The cancellation to throw when a task is about to suspend while its job is cancelling.
inline std::exception_ptr PendingCancellation(const Context* context) {
  Job* job = context ? context->job() : nullptr;
  return job ? job->CancellationCause() : nullptr;
}

}  // namespace quill::runtime
