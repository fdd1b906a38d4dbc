/*
 * Keeps the current span in a thread-local slot, turns outcomes into span statuses, and prints and
 * hashes those statuses. AsContextElement pairs the slot with a span so that it can travel in a
 * task's context, and GetCurrentSpan reads it back, with the no-op span standing in for an empty
 * slot. Other code recognises that span by its address, so there must be just one.
 */
#include "kernel/tracing/tracing.h"

#include "kernel/runtime/errors.h"

#include <cxxabi.h>

#include <cstdlib>

namespace quill::tracing {

namespace {

// It has no state, so one instance can serve all threads and act as its own child.
class NoopSpan final : public CompletableSpan {
 public:
  std::shared_ptr<CompletableSpan> StartChild(const SpanInfo&) override { return Span::Noop(); }
  void Complete(const SpanStatus&) override {}
  std::string Text() const override { return "Noop"; }
};

constexpr int32_t kSuccessHash = 1;
constexpr int32_t kCancelledHash = 2;

}  // namespace

std::shared_ptr<CompletableSpan> Span::Noop() {
  static const std::shared_ptr<CompletableSpan> noop = std::make_shared<NoopSpan>();
  return noop;
}

std::string ErrorText(const std::exception_ptr& error) {
  // Rethrowing a null pointer is undefined, so null gets its own text.
  if (!error) return "null";
  try {
    std::rethrow_exception(error);
  } catch (...) {
    int status = 0;
    // The type can be asked for only while the exception is being handled, which is why the error
    // is rethrown first. The demangled name is allocated with malloc and must be freed; it is null
    // on failure, and freeing null does nothing.
    char* name = abi::__cxa_demangle(abi::__cxa_current_exception_type()->name(), nullptr, nullptr, &status);
    std::string text = name ? name : "unknown";
    std::free(name);
    const std::string message = quill::util::MessageOf(error);
    if (!message.empty()) text += ": " + message;
    return text;
  }
}

int32_t SpanStatus::Hash() const {
  switch (kind_) {
    case Kind::kSuccess: return kSuccessHash;
    case Kind::kCancelled: return kCancelledHash;
    case Kind::kFailed: break;
  }
  // The identity of the error object (the same object for every copy of the pointer).
  try {
    std::rethrow_exception(x_);
  } catch (const std::exception& e) {
    const auto bits = reinterpret_cast<uintptr_t>(&e);
    return static_cast<int32_t>(bits ^ (bits >> 32));
  } catch (...) {
    // Errors not derived from std::exception share the hash 0. That is allowed, since equality
    // still compares the pointers.
    return 0;
  }
}

std::string SpanStatus::Text() const {
  switch (kind_) {
    case Kind::kSuccess: return "Success";
    case Kind::kCancelled: return "Cancelled";
    case Kind::kFailed: break;
  }
  return "Failed(x=" + ErrorText(x_) + ")";
}

SpanInfo SpanInfo::Create(std::string name, bool is_scope, std::shared_ptr<runtime::Job> job,
                          std::map<std::string, std::string> map) {
  if (!job) throw quill::util::IllegalArgumentException("job");
  return SpanInfo{std::move(name), is_scope, std::move(job), std::move(map), std::nullopt, nullptr};
}

const multiplatform::shims::ThreadLocal<std::shared_ptr<Span>>& CurrentSpanThreadLocal() {
  // The slot starts as null, and the object is never deleted, so threads still running at exit can
  // read it.
  static const auto* current = new multiplatform::shims::ThreadLocal<std::shared_ptr<Span>>(
      [] { return std::shared_ptr<Span>(); });
  return *current;
}

std::shared_ptr<Span> TlFuncs::GetCurrentSpan() {
  auto span = CurrentSpanThreadLocal().Get();
  return span ? span : std::shared_ptr<Span>(Span::Noop());
}

std::shared_ptr<runtime::ContextElement> TracingFuncs::AsContextElement(std::shared_ptr<Span> span) {
  return multiplatform::shims::AsContextElement(CurrentSpanThreadLocal(), std::move(span));
}

void TracingFuncs::CompleteWithResult(const std::shared_ptr<Span>& span, const std::exception_ptr& outcome) {
  auto completable = std::dynamic_pointer_cast<CompletableSpan>(span);
  // Nothing is done for a null span, a span that cannot be completed, or the no-op span.
  if (!completable || completable == Span::Noop()) return;
  // A null outcome means success and is handled first. Cancellation also arrives as an exception,
  // so it must be tested before the general failure case, or it would be reported as Failed.
  if (!outcome) {
    completable->Complete(SpanStatus::Success());
  } else if (runtime::IsCancellation(outcome)) {
    completable->Complete(SpanStatus::Cancelled());
  } else {
    completable->Complete(SpanStatus::Failed(outcome));
  }
}

}  // namespace quill::tracing
