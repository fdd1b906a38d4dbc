/*
 * Submits change blocks to the kernel found in the caller's context and resumes the caller once
 * its database source has caught up with the result. The header's change template wraps a block,
 * with a cell for its value, and hands it to applyAndCatchUp, which goes straight to the kernel or
 * through the context's interceptor. Threads outside tasks have a blocking entry that skips both
 * the interceptor and the catch-up. Slow changes are logged and reported with a readable duration.
 */
#include "kernel/transactor/change_funcs.h"

#include <fmt/format.h>

namespace quill::kernel {

// From one minute up the text has whole hours, minutes and seconds, leaving out zero parts and
// dropping fractions: 90,500 ms gives "1m 30s". Below that it is one unit with at most three
// decimals.
std::string DurationText(std::chrono::nanoseconds duration) {
  if (duration == std::chrono::nanoseconds::max()) return "Infinity";
  using namespace std::chrono;
  const bool negative = duration.count() < 0;
  const int64_t ns = negative ? -duration.count() : duration.count();
  std::string out = negative ? "-" : "";
  const int64_t ms = ns / 1'000'000;
  if (ms >= 60'000) {
    const int64_t h = ms / 3'600'000, m = ms / 60'000 % 60, s = ms / 1000 % 60;
    std::string text;
    if (h > 0) text += std::to_string(h) + "h";
    if (m > 0) text += (text.empty() ? "" : " ") + std::to_string(m) + "m";
    if (s > 0) text += (text.empty() ? "" : " ") + std::to_string(s) + "s";
    return out + text;
  }
  std::string number;
  const char* unit;
  if (ns >= 1'000'000'000) {
    number = fmt::format("{:.3f}", static_cast<double>(ns) / 1e9), unit = "s";
  } else if (ns >= 1'000'000) {
    number = fmt::format("{:.3f}", static_cast<double>(ns) / 1e6), unit = "ms";
  } else if (ns >= 1'000) {
    number = fmt::format("{:.3f}", static_cast<double>(ns) / 1e3), unit = "us";
  } else {
    return out + std::to_string(ns) + "ns";
  }
  while (number.back() == '0') number.pop_back();
  // The point stops the loop above from eating zeros of the whole part: "100.000" shrinks to
  // "100." and then to "100", while "1.500" ends as "1.5".
  if (number.back() == '.') number.pop_back();
  return out + number + unit;
}

const std::shared_ptr<FailFastMarker>& FailFastMarker::Instance() {
  static const auto marker = std::make_shared<FailFastMarker>();
  return marker;
}

runtime::Task<void> ChangeFuncs::applyAndCatchUp(InlineChangeBody inlineBody) {
  const runtime::Context context = co_await runtime::CurrentContext();
  const TransactorPtr kernel = DbSourceFuncs::transactor(context);
  const auto interceptor = context.Get<ChangeInterceptor>();
  const auto element = context.Get<DbSourceContextElement>();
  // Without an interceptor the block goes straight to the kernel, as through the identity one, which
  // also catches the thread up; without a source it fails below, once applied.
  if (!interceptor && element) {
    co_await kernel->changeAndCatchUp(inlineBody, element->dbSource());
    co_return;
  }
  // By reference: this frame stays until the change has run, as the kernel's hand-over requires.
  tendrildb::ChangeBody body = std::cref(inlineBody);
  std::optional<tendrildb::Change> applied;
  if (interceptor) {
    // Holds the kernel by shared pointer, so it stays valid if the interceptor keeps it. The
    // interceptor decides whether and when to call it.
    ChangeNext next = [kernel](tendrildb::ChangeBody next_body) -> runtime::Task<tendrildb::Change> {
      return kernel->changeSuspend(std::move(next_body));
    };
    tendrildb::Change intercepted = co_await interceptor->intercept(std::move(body), std::move(next));
    applied.emplace(std::move(intercepted));
  } else {
    tendrildb::Change direct = co_await kernel->changeSuspend(std::move(body));
    applied.emplace(std::move(direct));
  }
  // Waits for the database of the change that came back, so with an interceptor it is the returned
  // Change that sets what the caller waits for.
  co_await DbSourceFuncs::catchUpTo(DbSourceFuncs::dbSource(context), std::move(applied->dbAfter));
}

tendrildb::Change ChangeFuncs::changeBlocking(const TransactorPtr& kernel, tendrildb::ChangeBody f) {
  if (TransactorFuncs::isKernelThread(*kernel)) {
    throw util::IllegalStateException("A blocking change on the kernel thread of " + kernel->Text() +
                                      " would wait for itself; submit it from another thread or task");
  }
  // Capturing f by reference is enough, since this frame blocks until the task has finished.
  return runtime::RunBlocking([&]() -> runtime::Task<tendrildb::Change> { co_return co_await kernel->changeSuspend(f); });
}

bool ChangeFuncs::isSlow(std::chrono::nanoseconds duration) {
  using namespace std::chrono_literals;
  // The bound is strict: exactly 50 ms is not slow.
  return duration > 50ms;
}

void ChangeFuncs::checkDuration(const runtime::Context& context, const SlowChangeReporter* reporter,
                                std::chrono::nanoseconds duration, const std::shared_ptr<tracing::Span>& causeSpan) {
  using namespace std::chrono_literals;
  if (!isSlow(duration)) return;
  const std::string span = causeSpan ? causeSpan->Text() : "null";
  TransactorFuncs::Log().Info([&] {
    return (duration > 200ms ? "Very long change!!! Duration: " : "Duration: ") + DurationText(duration) +
           ", change from: " + span;
  });
  // Both the pointer and the function it points to may be empty. The reporter gets whole
  // milliseconds, cut off: 50.9 ms is slow and arrives as 50.
  if (reporter && *reporter) {
    (*reporter)(context, std::chrono::duration_cast<std::chrono::milliseconds>(duration).count(), span);
  }
}

DbPtr ChangeFuncs::db() {
  const auto bound = tendrildb::DbContext::threadBound();
  // The cast succeeds only for an immutable snapshot; any other implementation bound to the
  // thread, such as the one inside a change, ends in the exception.
  auto db = std::dynamic_pointer_cast<const tendrildb::DB>(bound->impl());
  if (!db) throw util::IllegalStateException("The thread's current database is not an immutable snapshot");
  return db;
}

runtime::Task<void> ChangeFuncs::waitForDbSourceToCatchUpWithTimestamp(int64_t timestamp) {
  const runtime::Context context = co_await runtime::CurrentContext();
  // Submits nothing: it only waits until the context's own source has reached the timestamp.
  co_await DbSourceFuncs::catchUp(DbSourceFuncs::dbSource(context), timestamp);
}

}  // namespace quill::kernel
