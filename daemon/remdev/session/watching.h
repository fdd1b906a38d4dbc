#pragma once
// Following state variables: every value of one until a step says stop, and the latest pair of two.

#include "kernel/runtime/runtime.h"

#include <optional>
#include <utility>

namespace app::daemon::endpoints::remDev::server::session {

// Collects `flow` until step(value) gives true.
template <class T, class Step>
quill::runtime::Task<void> collectUntil(quill::runtime::Flow<T> flow, Step step) {
  const int owner = 0;
  std::exception_ptr failure;
  try {
    co_await flow.Collect([&](T value) -> quill::runtime::Task<void> {
      const bool stop = co_await step(std::move(value));
      if (stop) throw quill::runtime::AbortFlowException(&owner);
    });
  } catch (const quill::runtime::CancellationException&) {
    // The abort of this collection is a cancellation too: it ends here, every other one passes on.
    failure = std::current_exception();
  }
  if (failure) quill::runtime::detail::RethrowUnlessAbortOf(failure, &owner);
}

// Calls step(a, b) with the current values of `a` and `b`, then again whenever either has changed (a
// busy step sees only the latest pair), until it gives true.
template <class A, class B, class Step>
quill::runtime::Task<void> followPairs(quill::runtime::StateVar<A> a, quill::runtime::StateVar<B> b, Step step) {
  co_await quill::runtime::CoroutineScope([&](quill::runtime::Scope scope) -> quill::runtime::Task<void> {
    quill::runtime::Channel<bool> changed(quill::runtime::kConflated);
    auto watchA = [a, changed]() -> quill::runtime::Task<void> {
      co_await a.Watch().Collect([&](const A&) { changed.TrySend(true); });
    };
    auto watchB = [b, changed]() -> quill::runtime::Task<void> {
      co_await b.Watch().Collect([&](const B&) { changed.TrySend(true); });
    };
    const quill::runtime::JobPtr jobA = scope.Launch(watchA, quill::runtime::Start::kUndispatched);
    const quill::runtime::JobPtr jobB = scope.Launch(watchB, quill::runtime::Start::kUndispatched);
    std::optional<std::pair<A, B>> last;
    while (true) {
      co_await changed.Receive();
      std::pair<A, B> pair(a.Get(), b.Get());
      if (last && *last == pair) continue;
      last = pair;
      const bool stop = co_await step(pair.first, pair.second);
      if (stop) break;
    }
    jobA->Cancel();
    jobB->Cancel();
  });
}

}  // namespace app::daemon::endpoints::remDev::server::session

namespace app::daemon::endpoints::remDev::server::session {

// Passes a value on only when it differs from the one passed on before it.
template <class T>
quill::runtime::Flow<T> distinctValues(quill::runtime::Flow<T> upstream) {
  return quill::runtime::MakeFlow<T>([upstream](quill::runtime::FlowCollector<T>& out) -> quill::runtime::Task<void> {
    std::optional<T> last;
    co_await upstream.Collect([&](T value) -> quill::runtime::Task<void> {
      if (last && *last == value) co_return;
      last = value;
      co_await out.Emit(std::move(value));
    });
  });
}

// For every value of `upstream`, stops following the flow of the value before and follows
// inner(value) instead; the values of the followed flows are passed on as they come.
template <class T, class U, class Inner>
quill::runtime::Flow<U> switchToLatest(quill::runtime::Flow<T> upstream, Inner inner) {
  return quill::runtime::MakeFlow<U>([upstream, inner](quill::runtime::FlowCollector<U>& out) -> quill::runtime::Task<void> {
    co_await quill::runtime::CoroutineScope([&](quill::runtime::Scope scope) -> quill::runtime::Task<void> {
      quill::runtime::Channel<U> values(quill::runtime::kRendezvous);
      auto follow = [upstream, inner, values, scope]() -> quill::runtime::Task<void> {
        quill::runtime::JobPtr current;
        co_await upstream.Collect([&](T value) -> quill::runtime::Task<void> {
          if (current) {
            current->Cancel();
            co_await quill::runtime::Join(current);
          }
          quill::runtime::Flow<U> next = inner(std::move(value));
          auto forward = [next, values]() -> quill::runtime::Task<void> {
            co_await next.Collect([&](U v) -> quill::runtime::Task<void> { co_await values.Send(std::move(v)); });
          };
          current = scope.Launch(forward, quill::runtime::Start::kUndispatched);
        });
      };
      scope.Launch(follow, quill::runtime::Start::kUndispatched);
      while (true) {
        U value = co_await values.Receive();
        co_await out.Emit(std::move(value));
      }
    });
  });
}

}  // namespace app::daemon::endpoints::remDev::server::session
