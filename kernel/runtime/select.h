#pragma once
// Biased select: waits for the first of several clauses (channel receives and sends) to complete.
// Clauses are tried in order, so when several are ready at once the first one wins; otherwise the
// task registers with every clause and the first event to claim the suspension wins.

#include "kernel/runtime/suspension.h"

#include <array>
#include <exception>
#include <memory>
#include <vector>

namespace quill::runtime {

class SelectClause {
 public:
  enum class Outcome { kWon, kLost, kRegistered };
  virtual ~SelectClause() = default;
  // Completes the clause now when it can (claiming `s` for `index`), else registers it for later.
  virtual Outcome RegisterOrComplete(int index, const std::shared_ptr<Suspension>& s) = 0;
  // Leaves the event source; harmless when not registered.
  virtual void Unregister() = 0;
  // Called on the winning clause after resumption: throws what the clause failed with, if anything.
  virtual void Rethrow() {}
};

namespace detail {

class SelectCore {
 public:
  // Returns true when the task stays suspended.
  bool Suspend(SelectClause* const* clauses, size_t count, std::coroutine_handle<> h, const Context* context) {
    if ((error_ = PendingCancellation(context))) return false;
    suspension_ = Suspension::Make(h, context);
    auto s = suspension_;
    for (size_t i = 0; i < count; ++i) {
      registered_ = i + 1;
      switch (clauses[i]->RegisterOrComplete(static_cast<int>(i), s)) {
        case SelectClause::Outcome::kWon:
          return false;
        case SelectClause::Outcome::kLost:
          return s->FinishSuspending();
        case SelectClause::Outcome::kRegistered:
          break;
      }
    }
    s->WatchCancellation(context ? context->job() : nullptr, s);
    return s->FinishSuspending();
  }
  int Resume(SelectClause* const* clauses) {
    if (error_) std::rethrow_exception(error_);
    suspension_->StopWatching();
    for (size_t i = 0; i < registered_; ++i) clauses[i]->Unregister();
    if (suspension_->cancelled()) std::rethrow_exception(suspension_->error());
    const int winner = suspension_->winner();
    clauses[winner]->Rethrow();
    return winner;
  }

 private:
  std::shared_ptr<Suspension> suspension_;
  size_t registered_ = 0;
  std::exception_ptr error_;
};

}  // namespace detail

template <size_t N>
class SelectAwaiter {
 public:
  explicit SelectAwaiter(std::array<SelectClause*, N> clauses) : clauses_(clauses) {}
  bool await_ready() { return false; }
  template <RuntimePromise P>
  bool await_suspend(std::coroutine_handle<P> h) {
    return core_.Suspend(clauses_.data(), N, h, h.promise().context());
  }
  // The index of the clause that won.
  int await_resume() { return core_.Resume(clauses_.data()); }

 private:
  std::array<SelectClause*, N> clauses_;
  detail::SelectCore core_;
};

class DynamicSelectAwaiter {
 public:
  explicit DynamicSelectAwaiter(std::vector<SelectClause*> clauses) : clauses_(std::move(clauses)) {}
  bool await_ready() { return false; }
  template <RuntimePromise P>
  bool await_suspend(std::coroutine_handle<P> h) {
    return core_.Suspend(clauses_.data(), clauses_.size(), h, h.promise().context());
  }
  int await_resume() { return core_.Resume(clauses_.data()); }

 private:
  std::vector<SelectClause*> clauses_;
  detail::SelectCore core_;
};

// co_await Select(a, b, ...): the index of the first clause to complete. The clause objects hold
// their results and must outlive the await.
template <class... Clauses>
SelectAwaiter<sizeof...(Clauses)> Select(Clauses&... clauses) {
  return SelectAwaiter<sizeof...(Clauses)>({static_cast<SelectClause*>(&clauses)...});
}
inline DynamicSelectAwaiter Select(std::vector<SelectClause*> clauses) {
  return DynamicSelectAwaiter(std::move(clauses));
}

}  // namespace quill::runtime
