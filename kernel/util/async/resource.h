#pragma once
// Scoped asynchronous resources: a producer task creates a value, hands it to exactly one consumer
// block through emit, waits inside emit until the consumer is done, then cleans up. While the value
// is in use, a cancellation of the caller does not reach the producer; before and after, it does
// (through the canary: a child of the producer task whose completion cancels the producer's own,
// otherwise non-cancellable, scope).
//
//   auto transactor = ResourceFuncs::MakeResource<Transactor*>([](Scope scope, Emitter<Transactor*> emit)
//       -> Task<Proof> { Transactor t; Proof p = co_await emit(&t); co_await t.Flush(); co_return p; });
//   co_await transactor.Use([](Scope, Transactor* t) -> Task<void> { ... });

#include "kernel/base/errors.h"
#include "kernel/runtime/scope.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace quill::util::async {

// The mark of a producer that has emitted.
class Consumed {
 public:
  virtual ~Consumed() = default;
};

// The only Consumed: every Proof equals every other.
class Proof final : public Consumed {
 public:
  bool operator==(const Proof&) const { return true; }
  int32_t Hash() const { return 480713702; }
  std::string Text() const { return "Proof"; }
};

namespace detail {

template <class T>
struct ResourceUse {
  runtime::CompletableDeferred<T> cell;      // the emitted value, or the producer's failure
  runtime::CompletableDeferred<void> shutdown;  // completed once the consumer is done
  runtime::JobPtr canary;
  runtime::JobPtr producer_scope;
  runtime::Disposable forwarding;

  void RegisterForwarding() {
    forwarding = canary->InvokeOnCompletion([weak = std::weak_ptr<runtime::Job>(producer_scope)](std::exception_ptr cause) {
      if (!cause) return;
      if (auto scope = weak.lock()) scope->Cancel("Propagating exception from parent", cause);
    });
  }
};

}  // namespace detail

template <class T>
class Emitter {
 public:
  explicit Emitter(std::shared_ptr<detail::ResourceUse<T>> use) : use_(std::move(use)) {}

  // Hands `value` to the consumer and waits until it is done with it.
  runtime::Task<Proof> operator()(T value) const {
    auto use = use_;
    use->forwarding.Dispose();
    co_await runtime::EnsureActive();
    if (!use->cell.Complete(std::move(value))) throw IllegalStateException("Double emission");
    co_await use->shutdown.Await();
    use->RegisterForwarding();
    co_await runtime::EnsureActive();
    co_return Proof{};
  }

 private:
  std::shared_ptr<detail::ResourceUse<T>> use_;
};

template <class T>
class Resource {
 public:
  using Producer = std::function<runtime::Task<Proof>(runtime::Scope, Emitter<T>)>;
  explicit Resource(Producer producer) : producer_(std::make_shared<const Producer>(std::move(producer))) {}

  // Runs the producer, calls body(scope, value) with what it emits, and returns body's value once
  // the producer has finished its clean-up.
  template <class F>
  auto Use(F body) const -> std::invoke_result_t<F&, runtime::Scope, T&> {
    using R = typename std::invoke_result_t<F&, runtime::Scope, T&>::value_type;
    auto producer = producer_;
    co_return co_await runtime::CoroutineScope([&](runtime::Scope scope) -> runtime::Task<R> {
      std::shared_ptr<detail::ResourceUse<T>> use = StartProducer(scope, producer);
      std::exception_ptr failure;
      std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> result;
      try {
        if constexpr (std::is_void_v<R>) {
          co_await runtime::CoroutineScope([&](runtime::Scope nested) -> runtime::Task<void> {
            T value = co_await use->cell.Await();
            co_await body(nested, value);
          });
          result.emplace();
        } else {
          result.emplace(co_await runtime::CoroutineScope([&](runtime::Scope nested) -> runtime::Task<R> {
            T value = co_await use->cell.Await();
            co_return co_await body(nested, value);
          }));
        }
      } catch (...) {
        failure = std::current_exception();
      }
      use->shutdown.Complete();
      if (failure) std::rethrow_exception(failure);
      if constexpr (!std::is_void_v<R>) co_return std::move(*result);
    });
  }

 private:
  // Launches the producer in `scope`; its end fails the cell if it has not emitted by then. Apart from
  // Use's template, so that it is compiled once per resource type rather than once per body.
  static std::shared_ptr<detail::ResourceUse<T>> StartProducer(
      runtime::Scope& scope, const std::shared_ptr<const Producer>& producer) {
    auto use = std::make_shared<detail::ResourceUse<T>>();
    runtime::JobPtr producer_job =
        scope.Launch([use, producer]() -> runtime::Task<void> { co_await RunProducer(use, producer); },
                     runtime::Start::kUndispatched);
    producer_job->InvokeOnCompletion([cell = use->cell](std::exception_ptr cause) {
      cell.CompleteExceptionally(cause ? cause : std::make_exception_ptr(Error("Resource didn't emit")));
    });
    return use;
  }

  static runtime::Task<void> RunProducer(std::shared_ptr<detail::ResourceUse<T>> use,
                                         std::shared_ptr<const Producer> producer) {
    runtime::Scope self = co_await runtime::CurrentScope();
    use->canary = self.Launch([]() -> runtime::Task<void> { co_await runtime::AwaitCancellation(); },
                              runtime::LaunchOptions(runtime::Context(runtime::dispatchers::Unconfined()),
                                                     runtime::Start::kUndispatched));
    std::exception_ptr failure;
    try {
      co_await runtime::WithContext(runtime::NonCancellable(), [&](runtime::Scope scope) -> runtime::Task<void> {
        use->producer_scope = scope.job();
        use->RegisterForwarding();
        co_await (*producer)(scope, Emitter<T>(use));
      });
    } catch (...) {
      failure = std::current_exception();
    }
    use->canary->Cancel();
    if (failure) std::rethrow_exception(failure);
  }

  std::shared_ptr<const Producer> producer_;
};

struct ResourceFuncs {
  template <class T>
  static Resource<T> MakeResource(typename Resource<T>::Producer producer) {
    return Resource<T>(std::move(producer));
  }
};

}  // namespace quill::util::async
