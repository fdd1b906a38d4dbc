#pragma once
// The current span follows the task that runs the work: it is kept in a per-thread variable that a
// context element re-binds on every resume. SpannedScope runs a block inside a child span.

#include "kernel/multiplatform/shims/thread_local.h"
#include "kernel/runtime/scope.h"
#include "kernel/tracing/span.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quill::tracing {

// The per-thread current span (null until set).
const multiplatform::shims::ThreadLocal<std::shared_ptr<Span>>& CurrentSpanThreadLocal();

struct TlFuncs {
  // The calling thread's current span, Span::Noop() when none is set. Never null.
  static std::shared_ptr<Span> GetCurrentSpan();
};

struct TracingFuncs {
  using InfoFunction = std::function<void(SpanInfoBuilder&)>;

  // A context element that makes `span` the current span wherever the task runs.
  static std::shared_ptr<runtime::ContextElement> AsContextElement(std::shared_ptr<Span> span);

  // Completes `span` with the outcome of a block: null for a value, else the error that ended it.
  static void CompleteWithResult(const std::shared_ptr<Span>& span, const std::exception_ptr& outcome);

  // Runs body inside a child span of the current span and returns its value; its errors pass
  // through unchanged, after the span has been completed. `info` may fill the child's description
  // (the no-op span does not ask for it).
  template <class F>
  static auto SpannedScope(std::string name, InfoFunction info, F body) -> runtime::BodyTaskOf<F>;
  template <class F>
  static auto SpannedScope(std::string name, F body) -> runtime::BodyTaskOf<F> {
    return SpannedScope(std::move(name), InfoFunction(), std::move(body));
  }
};

template <class F>
auto TracingFuncs::SpannedScope(std::string name, InfoFunction info, F body) -> runtime::BodyTaskOf<F> {
  using R = runtime::BodyResultOf<F>;
  (void)info;
  const std::shared_ptr<Span> parent = TlFuncs::GetCurrentSpan();
  const runtime::Context context = co_await runtime::CurrentContext();
  const SpanInfo description = SpanInfo::Create(std::move(name), true, context.job_ptr());
  std::shared_ptr<Span> child = parent->StartChild(description);
  const runtime::Context with_span(AsContextElement(child));
  std::exception_ptr failure;
  if constexpr (std::is_void_v<R>) {
    try {
      co_await runtime::WithContext(with_span, std::move(body));
    } catch (...) {
      failure = std::current_exception();
    }
    CompleteWithResult(child, failure);
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<R> result;
    try {
      result.emplace(co_await runtime::WithContext(with_span, std::move(body)));
    } catch (...) {
      failure = std::current_exception();
    }
    CompleteWithResult(child, failure);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
  }
}

}  // namespace quill::tracing
