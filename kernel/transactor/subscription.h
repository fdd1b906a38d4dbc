#pragma once
// The per-consumer view of the transactor's broadcast (First, then Next in order, Reset after a gap)
// and `subscribe`, which runs a subscriber against a transactor's log.

#include "kernel/runtime/runtime.h"
#include "kernel/tracing/rpc_errors.h"
#include "kernel/transactor/interfaces.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace quill::kernel {

struct SubscriptionStep;

class SubscriptionState {
 public:
  enum class Kind { kInitial, kActive, kOverflow };
  static SubscriptionState Initial() { return SubscriptionState(Kind::kInitial, 0); }
  static SubscriptionState Active(int64_t ts) { return SubscriptionState(Kind::kActive, ts); }
  static SubscriptionState Overflow() { return SubscriptionState(Kind::kOverflow, 0); }

  Kind kind() const { return kind_; }
  int64_t ts() const { return ts_; }
  bool operator==(const SubscriptionState& o) const { return kind_ == o.kind_ && (kind_ != Kind::kActive || ts_ == o.ts_); }
  // "Initial", "Active(ts=<ts>)", "Overflow"
  std::string Text() const;

  // One step of a collection: what to hand the consumer for `event` and the state after it.
  // TheEnd is not a step; the collection ends there.
  SubscriptionStep On(const TransactorEvent& event) const;

 private:
  SubscriptionState(Kind kind, int64_t ts) : kind_(kind), ts_(ts) {}
  Kind kind_;
  int64_t ts_;
};

struct SubscriptionStep {
  std::optional<SubscriptionEvent> emitted;
  SubscriptionState next;
};

struct SubscriptionFuncs {
  // Each collection has its own state; TheEnd fails it with the cancellation "Transactor is terminated".
  static runtime::Flow<SubscriptionEvent> logSubscription(runtime::Flow<TransactorEvent> events);

  // A capacity of runtime::kUnlimited makes the change channel unbounded.
  template <class F>
  static auto subscribe(TransactorPtr transactor, int capacity, F subscriber)
      -> std::invoke_result_t<F&, runtime::Scope, DbPtr, runtime::Channel<tendrildb::Change>>;

  static std::exception_ptr TerminatedSubscription() {
    return std::make_exception_ptr(util::Error("subscription terminated, is subscription being consumed out of scope?"));
  }
  static runtime::Task<void> Collect(TransactorPtr transactor, runtime::Channel<DbPtr> first,
                                     runtime::Channel<tendrildb::Change> changes);
};

template <class F>
auto SubscriptionFuncs::subscribe(TransactorPtr transactor, int capacity, F subscriber)
    -> std::invoke_result_t<F&, runtime::Scope, DbPtr, runtime::Channel<tendrildb::Change>> {
  using R = typename std::invoke_result_t<F&, runtime::Scope, DbPtr, runtime::Channel<tendrildb::Change>>::value_type;
  runtime::Channel<tendrildb::Change> changes(capacity);
  runtime::Channel<DbPtr> first(1);
  co_return co_await runtime::CoroutineScope([&](runtime::Scope scope) -> runtime::Task<R> {
    auto collect = [transactor, first, changes]() -> runtime::Task<void> { co_await Collect(transactor, first, changes); };
    runtime::JobPtr collector = scope.Launch(
        collect, runtime::LaunchOptions(runtime::Context(runtime::dispatchers::Unconfined()) +
                                            runtime::Context(std::make_shared<runtime::TaskName>("transactor log collector")),
                                        runtime::Start::kUndispatched));
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> result;
    try {
      if constexpr (std::is_void_v<R>) {
        co_await runtime::CoroutineScope([&](runtime::Scope nested) -> runtime::Task<void> {
          DbPtr db = co_await first.Receive();
          co_await subscriber(nested, db, changes);
        });
        result.emplace();
      } else {
        result.emplace(co_await runtime::CoroutineScope([&](runtime::Scope nested) -> runtime::Task<R> {
          DbPtr db = co_await first.Receive();
          co_return co_await subscriber(nested, db, changes);
        }));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    co_await runtime::WithContext(runtime::NonCancellable(),
                                  [&]() -> runtime::Task<void> { co_await runtime::CancelAndJoin(collector); });
    const auto terminated = TerminatedSubscription();
    first.Close(terminated);
    changes.Close(terminated);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
  });
}

}  // namespace quill::kernel
