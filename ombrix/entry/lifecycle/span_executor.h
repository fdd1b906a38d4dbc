#pragma once
// The current log span as a task-local value.
//
// Asio coroutines carry no context of their own, and the current span is a thread-local value: a task
// that suspends inside a span resumes on whatever worker thread completes its operation. SpanExecutor
// wraps the executor of a task and enters the span around every function the task's executor runs, so
// each resumption of the task (and every operation completion it dispatches) happens inside the span.
// A task that is not spanned but is resumed inline from inside a spanned function (an operation that a
// spanned task completes on the same thread) shares that span until it next suspends.
//
//   co_await InSpan(span, Body());            // Body runs inside `span`, across all its suspensions
//   co_spawn(InCurrentSpan(executor), Task(), detached);   // Task inherits the span current here

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "ombrix/entry/lifecycle/task_local_executor.h"
#include "ombrix/logging/log.h"

namespace ombrix::lifecycle {

// The calling thread's current span, as a task-local value.
struct CurrentSpanLocal {
  using Value = std::shared_ptr<const logging::Span::Data>;
  static Value Swap(Value span) { return logging::SwapCurrentSpan(std::move(span)); }
};

using SpanExecutor = TaskLocalExecutor<CurrentSpanLocal>;

// `executor` wrapped so that what runs on it is inside `span`; `executor` itself when `span` is null.
inline boost::asio::any_io_executor WithSpan(const boost::asio::any_io_executor& executor,
                                             SpanExecutor::Value span) {
  if (!span) return executor;
  if (const auto* wrapped = executor.target<SpanExecutor>()) {
    if (wrapped->value() == span) return executor;
    return SpanExecutor(wrapped->inner(), std::move(span));
  }
  return SpanExecutor(executor, std::move(span));
}

// `executor` carrying the calling thread's current span, for a task that starts inside it.
inline boost::asio::any_io_executor InCurrentSpan(const boost::asio::any_io_executor& executor) {
  return WithSpan(executor, logging::CurrentSpan());
}

// `executor` without a span: for a task that must not be attached to the span current where it starts.
inline boost::asio::any_io_executor WithoutSpan(const boost::asio::any_io_executor& executor) {
  if (const auto* wrapped = executor.target<SpanExecutor>()) return wrapped->inner();
  return executor;
}

// Runs `body` inside `span`, entered on every resumption, and answers its result. Cancellation of the
// caller reaches `body`. A null span runs `body` as it is.
template <class T>
boost::asio::awaitable<T> InSpan(std::optional<logging::Span> span, boost::asio::awaitable<T> body) {
  if (!span) co_return co_await std::move(body);
  auto spanned = WithSpan(co_await boost::asio::this_coro::executor, span->data());
  // The caller is resumed from inside the body's last step, inline on the same thread, where the
  // body's span is still entered: the caller takes its own span back first.
  auto own = logging::CurrentSpan();
  try {
    if constexpr (std::is_void_v<T>) {
      co_await boost::asio::co_spawn(spanned, std::move(body), boost::asio::use_awaitable);
      logging::SwapCurrentSpan(std::move(own));
    } else {
      T result = co_await boost::asio::co_spawn(spanned, std::move(body), boost::asio::use_awaitable);
      logging::SwapCurrentSpan(std::move(own));
      co_return result;
    }
  } catch (...) {
    logging::SwapCurrentSpan(std::move(own));
    throw;
  }
}

}  // namespace ombrix::lifecycle
