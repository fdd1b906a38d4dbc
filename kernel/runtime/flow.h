#pragma once
// Cold flows: a Flow<T> runs its producer anew for each collection, in the collector's task.
// Operators that end early (Take, First) stop the producer by throwing an AbortFlowException out of
// its Emit; the producer's clean-up (destructors, catch blocks) runs as that exception passes.

#include "kernel/runtime/channel.h"
#include "kernel/runtime/errors.h"
#include "kernel/runtime/scope.h"
#include "kernel/runtime/task.h"

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace quill::runtime {

// Ends a collection early; caught by the operator that threw it (identified by `owner`).
class AbortFlowException : public CancellationException {
 public:
  explicit AbortFlowException(const void* owner)
      : CancellationException("Flow was aborted, no more elements needed"), owner_(owner) {}
  const void* owner() const { return owner_; }

 private:
  const void* owner_;
};

template <class T>
class FlowCollector {
 public:
  virtual ~FlowCollector() = default;
  virtual Task<void> Emit(T value) = 0;
};

namespace detail {

template <class T, class F>
class LambdaCollector final : public FlowCollector<T> {
 public:
  explicit LambdaCollector(F& fn) : fn_(fn) {}
  Task<void> Emit(T value) override {
    if constexpr (IsTask<std::invoke_result_t<F&, T>>::value) {
      co_await fn_(std::move(value));
    } else {
      fn_(std::move(value));
    }
  }

 private:
  F& fn_;
};

// Throws `e` unless it is the abort thrown by `owner`.
inline void RethrowUnlessAbortOf(const std::exception_ptr& e, const void* owner) {
  try {
    std::rethrow_exception(e);
  } catch (const AbortFlowException& abort) {
    if (abort.owner() != owner) throw;
  }
}

}  // namespace detail

template <class T>
class Flow {
 public:
  using value_type = T;
  using Body = std::function<Task<void>(FlowCollector<T>&)>;

  explicit Flow(Body body) : body_(std::make_shared<const Body>(std::move(body))) {}

  Task<void> Collect(FlowCollector<T>& collector) const {
    auto body = body_;  // keeps the producer alive for the whole collection
    co_await (*body)(collector);
  }
  // fn(T) may return void or Task<void>.
  template <class F>
  Task<void> Collect(F fn) const {
    detail::LambdaCollector<T, F> collector(fn);
    co_await Collect(static_cast<FlowCollector<T>&>(collector));
  }

  template <class F>
  auto Map(F fn) const {
    using R = std::invoke_result_t<F&, T>;
    using U = typename std::conditional_t<IsTask<R>::value, R, Task<R>>::value_type;
    return Flow<U>([upstream = *this, fn](FlowCollector<U>& down) mutable -> Task<void> {
      co_await upstream.Collect([&](T value) -> Task<void> {
        if constexpr (IsTask<R>::value) {
          co_await down.Emit(co_await fn(std::move(value)));
        } else {
          co_await down.Emit(fn(std::move(value)));
        }
      });
    });
  }

  template <class F>
  Flow<T> Filter(F predicate) const {
    return Flow<T>([upstream = *this, predicate](FlowCollector<T>& down) mutable -> Task<void> {
      co_await upstream.Collect([&](T value) -> Task<void> {
        if (predicate(value)) co_await down.Emit(std::move(value));
      });
    });
  }

  // The first `count` elements; the producer is stopped right after the last of them.
  Flow<T> Take(size_t count) const {
    return Flow<T>([upstream = *this, count](FlowCollector<T>& down) -> Task<void> {
      if (count == 0) co_return;
      size_t taken = 0;
      const int owner = 0;
      std::exception_ptr failure;
      try {
        co_await upstream.Collect([&](T value) -> Task<void> {
          co_await down.Emit(std::move(value));
          if (++taken == count) throw AbortFlowException(&owner);
        });
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) detail::RethrowUnlessAbortOf(failure, &owner);
    });
  }

  // The first element; NoSuchElementException when there is none.
  Task<T> First() const {
    std::optional<T> first = co_await FirstOrNull();
    if (!first) throw quill::util::NoSuchElementException("Expected at least one element");
    co_return std::move(*first);
  }
  // The first element matching `predicate`.
  template <class F>
  Task<T> First(F predicate) const {
    co_return co_await Filter(std::move(predicate)).First();
  }
  Task<std::optional<T>> FirstOrNull() const {
    std::optional<T> first;
    const int owner = 0;
    std::exception_ptr failure;
    try {
      co_await Collect([&](T value) {
        first.emplace(std::move(value));
        throw AbortFlowException(&owner);
      });
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) detail::RethrowUnlessAbortOf(failure, &owner);
    co_return first;
  }

  Task<std::vector<T>> ToList() const {
    std::vector<T> out;
    co_await Collect([&](T value) { out.push_back(std::move(value)); });
    co_return out;
  }

  // Starts collecting this flow in a new task of `scope` that sends into a channel of `capacity`.
  // A flow made by ConsumeAsFlow already has a channel: that channel itself is returned.
  Channel<T> ProduceIn(const Scope& scope, int capacity = kBuffered) const;

  // The channel a ConsumeAsFlow flow reads, if this is one.
  const std::optional<Channel<T>>& source_channel() const { return source_; }

 private:
  template <class U>
  friend Flow<U> ConsumeAsFlow(Channel<U> channel);
  std::shared_ptr<const Body> body_;
  std::optional<Channel<T>> source_;
};

template <class T, class F>
Flow<T> MakeFlow(F body) {
  return Flow<T>(typename Flow<T>::Body(std::move(body)));
}

template <class T>
Flow<T> FlowOf(std::vector<T> values) {
  return MakeFlow<T>([values = std::move(values)](FlowCollector<T>& out) -> Task<void> {
    for (const T& value : values) co_await out.Emit(value);
  });
}

// A flow that receives from `channel` until it is closed (a close cause is rethrown) and cancels the
// channel when the collection ends for any reason. The channel can be collected only once.
template <class T>
Flow<T> ConsumeAsFlow(Channel<T> channel) {
  Flow<T> flow = MakeFlow<T>([channel](FlowCollector<T>& out) -> Task<void> {
    std::exception_ptr failure;
    try {
      while (true) {
        auto result = co_await channel.ReceiveCatching();
        if (result.IsClosed()) {
          if (result.Cause()) std::rethrow_exception(result.Cause());
          break;
        }
        co_await out.Emit(std::move(result.Value()));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    channel.Cancel(failure);
    if (failure) std::rethrow_exception(failure);
  });
  flow.source_ = channel;
  return flow;
}

// Starts body(channel) as a task of `scope`; the channel is closed when body ends (with its failure
// as the cause), and cancelling the channel cancels the task.
template <class T, class F>
Channel<T> Produce(const Scope& scope, F body, int capacity = kBuffered) {
  Channel<T> channel(capacity);
  JobPtr job = scope.Launch([channel, body = std::move(body)]() mutable -> Task<void> {
    std::exception_ptr failure;
    try {
      co_await body(channel);
    } catch (...) {
      failure = std::current_exception();
    }
    channel.Close(failure);
    if (failure) std::rethrow_exception(failure);
  });
  channel.SetOnCancel([weak = std::weak_ptr<Job>(job)](std::exception_ptr cause) {
    if (auto j = weak.lock()) j->CancelWith(AsCancellation(cause, "Channel was cancelled"));
  });
  return channel;
}

template <class T>
Channel<T> Flow<T>::ProduceIn(const Scope& scope, int capacity) const {
  if (source_) return *source_;
  return Produce<T>(
      scope,
      [flow = *this](Channel<T> channel) -> Task<void> {
        co_await flow.Collect([&](T value) -> Task<void> { co_await channel.Send(std::move(value)); });
      },
      capacity);
}

}  // namespace quill::runtime
