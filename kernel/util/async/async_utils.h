#pragma once
// Helpers over the task runtime for starting, supervising and stopping long-running tasks:
// Catching (outcome as a value, cancellation passes), ConflateReduce (fold values that arrive while
// the collector is busy), JobExtFuncs::Use (run a block with a task, then cancel and await it).

#include "kernel/base/errors.h"
#include "kernel/runtime/channel.h"
#include "kernel/runtime/flow.h"
#include "kernel/runtime/scope.h"

#include <atomic>
#include <exception>
#include <optional>
#include <type_traits>
#include <variant>

namespace quill::util::async {

// Either a success value or a failure.
template <class T>
class Result {
 public:
  static Result Success(T value) { return Result(std::move(value)); }
  static Result Failure(std::exception_ptr failure) { return Result(std::move(failure)); }

  bool IsSuccess() const { return outcome_.index() == 0; }
  bool IsFailure() const { return !IsSuccess(); }
  const T& Value() const { return std::get<0>(outcome_); }
  std::exception_ptr Failure() const { return IsFailure() ? std::get<1>(outcome_) : nullptr; }
  // The value, or the failure thrown.
  T GetOrThrow() const {
    if (IsFailure()) std::rethrow_exception(std::get<1>(outcome_));
    return std::get<0>(outcome_);
  }

 private:
  explicit Result(T value) : outcome_(std::in_place_index<0>, std::move(value)) {}
  explicit Result(std::exception_ptr failure) : outcome_(std::in_place_index<1>, std::move(failure)) {}
  std::variant<T, std::exception_ptr> outcome_;
};

template <>
class Result<void> {
 public:
  static Result Success() { return Result(nullptr); }
  static Result Failure(std::exception_ptr failure) { return Result(std::move(failure)); }
  bool IsSuccess() const { return !failure_; }
  bool IsFailure() const { return static_cast<bool>(failure_); }
  std::exception_ptr Failure() const { return failure_; }
  void GetOrThrow() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  explicit Result(std::exception_ptr failure) : failure_(std::move(failure)) {}
  std::exception_ptr failure_;
};

struct AsyncUtilsFuncs {
  // Runs block(scope) in a child scope and returns its outcome: a success with its value, or a
  // failure with what it (or a failed child) threw. Cancellations are rethrown unchanged.
  template <class F>
  static auto Catching(F block) -> runtime::Task<Result<runtime::BodyResultOf<F>>> {
    using T = runtime::BodyResultOf<F>;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
      try {
        co_await runtime::CoroutineScope(std::move(block));
      } catch (...) {
        failure = std::current_exception();
      }
      if (!failure) co_return Result<void>::Success();
    } else {
      std::optional<T> value;
      try {
        value.emplace(co_await runtime::CoroutineScope(std::move(block)));
      } catch (...) {
        failure = std::current_exception();
      }
      if (!failure) co_return Result<T>::Success(std::move(*value));
    }
    if (runtime::IsCancellation(failure)) std::rethrow_exception(failure);
    co_return Result<T>::Failure(failure);
  }
};

struct StreamExtFuncs {
  // While the collector is busy, values that arrive are folded into one pending value with
  // reducer(accumulated, next). Values reach the collector in order; a value that arrives alone is
  // passed on unchanged; the last pending value is delivered before the flow completes.
  template <class T, class F>
  static runtime::Flow<T> ConflateReduce(runtime::Flow<T> upstream, F reducer) {
    return runtime::MakeFlow<T>([upstream, reducer](runtime::FlowCollector<T>& out) -> runtime::Task<void> {
      co_await runtime::CoroutineScope([&](runtime::Scope scope) -> runtime::Task<void> {
        // A channel-backed upstream is read in place; any other gets the default buffer.
        runtime::Channel<T> input = upstream.ProduceIn(scope, runtime::kBuffered);
        runtime::Channel<T> output(runtime::kRendezvous);
        scope.Launch([input, output, reducer]() -> runtime::Task<void> {
          co_await Conflate(input, output, reducer);
        });
        std::exception_ptr failure;
        try {
          while (true) {
            auto received = co_await output.ReceiveCatching();
            if (received.IsClosed()) break;
            co_await out.Emit(std::move(received.Value()));
          }
        } catch (...) {
          failure = std::current_exception();
        }
        input.Cancel(failure);
        if (failure) std::rethrow_exception(failure);
      });
    });
  }

 private:
  // The conflating loop: a biased choice between taking from upstream (first) and handing the
  // pending value downstream. All folding happens here.
  template <class T, class F>
  static runtime::Task<void> Conflate(runtime::Channel<T> input, runtime::Channel<T> output, F reducer) {
    std::optional<T> pending;  // empty: nothing pending
    std::atomic<bool> upstream_closed{false};
    std::exception_ptr failure;
    try {
      while (!upstream_closed.load() || pending) {
        std::optional<runtime::ReceiveClause<T>> take;
        std::optional<runtime::SendClause<T>> give;
        std::vector<runtime::SelectClause*> clauses;
        if (!upstream_closed.load()) clauses.push_back(&take.emplace(input.OnReceive()));
        if (pending) clauses.push_back(&give.emplace(output.OnSend(*pending)));
        const int which = co_await runtime::Select(clauses);
        if (take && clauses[which] == &*take) {
          auto& received = take->result();
          if (received.IsClosed()) {
            upstream_closed.store(true);
          } else if (!pending) {
            pending.emplace(std::move(received.Value()));
          } else {
            pending.emplace(reducer(std::move(*pending), std::move(received.Value())));
          }
        } else {
          pending.reset();
        }
      }
    } catch (...) {
      failure = std::current_exception();
    }
    output.Close(failure);
    if (failure) std::rethrow_exception(failure);
  }
};

struct JobExtFuncs {
  // Runs block(scope, job) in a child scope; then, however it ended, cancels `job` and waits for it
  // to complete (also when the caller is cancelled) before returning the value or the failure.
  template <class F>
  static auto Use(runtime::JobPtr job, F block)
      -> std::invoke_result_t<F&, runtime::Scope, runtime::JobPtr> {
    using R = typename std::invoke_result_t<F&, runtime::Scope, runtime::JobPtr>::value_type;
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
    try {
      if constexpr (std::is_void_v<R>) {
        co_await runtime::CoroutineScope(
            [&](runtime::Scope scope) -> runtime::Task<void> { co_await block(scope, job); });
        value.emplace();
      } else {
        value.emplace(co_await runtime::CoroutineScope(
            [&](runtime::Scope scope) -> runtime::Task<R> { co_return co_await block(scope, job); }));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    job->Cancel();
    co_await runtime::WithContext(runtime::NonCancellable(),
                                  [&]() -> runtime::Task<void> { co_await runtime::Join(job); });
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(*value);
  }
};

}  // namespace quill::util::async
