#pragma once
// Change submission: `change` hands a block to the kernel through the context's interceptor, waits
// until the change is applied and the caller's own view has caught up, and returns the block's value.
// Also the slow-change report, the timestamp wait and the fail-fast marker.

#include "kernel/runtime/runtime.h"
#include "kernel/transactor/db_source.h"
#include "kernel/transactor/interfaces.h"
#include "kernel/transactor/middleware.h"
#include "kernel/transactor/transactor.h"

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>

namespace quill::kernel {

// "100ms", "1.5s", "1m 30s"; the infinite duration is "Infinity".
std::string DurationText(std::chrono::nanoseconds duration);

// Present in a context, it makes the storage loop rethrow failures it would otherwise log.
class FailFastMarker final : public runtime::ContextElement {
 public:
  static constexpr runtime::ContextKey kKey{"FailFastMarker"};
  const runtime::ContextKey* key() const override { return &kKey; }
  std::string Text() const override { return "FailFastMarker"; }
  static const std::shared_ptr<FailFastMarker>& Instance();
};

struct FailFastMarkerFuncs {
  static bool shouldFailFast(const runtime::Context& context) { return context.Find(&FailFastMarker::kKey) != nullptr; }
};

struct ChangeFuncs {
  // Runs f(scope) in one change of the context's kernel and returns its value once the caller's
  // source and thread show the change.
  template <class F>
  static auto change(F f) -> runtime::Task<std::invoke_result_t<F&, const tendrildb::ChangeScope&>>;
  // What change does apart from its block's value: applies `body` in the context's kernel (through
  // the context's interceptor, if any) and waits until the context's source shows the change.
  static runtime::Task<void> applyAndCatchUp(InlineChangeBody body);

  // For code outside tasks: submits and blocks the calling thread. Refused on the kernel's own thread,
  // where waiting for the kernel would wait for itself.
  static tendrildb::Change changeBlocking(const TransactorPtr& kernel, tendrildb::ChangeBody f);

  // Whether a change that took `duration` is slow: over 50 ms.
  static bool isSlow(std::chrono::nanoseconds duration);
  // For a slow change: an info line ("Very long change!!! " past 200 ms) and the reporter, if any.
  static void checkDuration(const runtime::Context& context, const SlowChangeReporter* reporter,
                            std::chrono::nanoseconds duration, const std::shared_ptr<tracing::Span>& causeSpan);

  // The database of the thread's current context; refused inside a change.
  static DbPtr db();
  static DbPtr lastKnownDb(const Transactor& kernel) { return kernel.dbSource()->latest(); }
  static runtime::Task<void> waitForDbSourceToCatchUpWithTimestamp(int64_t timestamp);
};

namespace change_detail {
// A block with a result, carried by value with the address of the cell its value goes to.
template <class F, class R>
struct ValueInto {
  F f;
  std::optional<R>* cell;
  void operator()(const tendrildb::ChangeScope& scope) const
    requires std::is_invocable_v<const F&, const tendrildb::ChangeScope&>
  {
    cell->emplace(f(scope));
  }
};
}  // namespace change_detail

template <class F>
auto ChangeFuncs::change(F f) -> runtime::Task<std::invoke_result_t<F&, const tendrildb::ChangeScope&>> {
  using R = std::invoke_result_t<F&, const tendrildb::ChangeScope&>;
  // A block that fits the inline room travels by value (with its result cell's address when there is
  // a result); any other by reference to this frame. The bodies are named before their co_await: GCC 12
  // mishandles capturing lambdas inside one.
  if constexpr (std::is_void_v<R>) {
    if constexpr (InlineChangeBody::kFits<F>) {
      const InlineChangeBody body(f);
      co_await applyAndCatchUp(body);
    } else {
      const InlineChangeBody body([&f](const tendrildb::ChangeScope& scope) { f(scope); });
      co_await applyAndCatchUp(body);
    }
  } else {
    std::optional<R> cell;
    using ByValue = change_detail::ValueInto<F, R>;
    if constexpr (InlineChangeBody::kFits<ByValue>) {
      const InlineChangeBody body(ByValue{f, &cell});
      co_await applyAndCatchUp(body);
    } else {
      const InlineChangeBody body([&f, &cell](const tendrildb::ChangeScope& scope) { cell.emplace(f(scope)); });
      co_await applyAndCatchUp(body);
    }
    co_return std::move(*cell);
  }
}

}  // namespace quill::kernel
