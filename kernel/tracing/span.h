#pragma once
// The tracing vocabulary: spans describe named pieces of work and their outcome. The daemon's only
// span is the shared no-op span (Span::Noop()): it records nothing and is its own child.

#include "kernel/base/errors.h"
#include "kernel/base/record.h"
#include "kernel/runtime/job.h"

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quill::tracing {

class Span;
class CompletableSpan;
struct SpanInfo;

// The outcome a span completes with: Success, Failed(x) or Cancelled.
class SpanStatus {
 public:
  enum class Kind { kSuccess, kFailed, kCancelled };
  static SpanStatus Success() { return SpanStatus(Kind::kSuccess, nullptr); }
  static SpanStatus Failed(std::exception_ptr x) { return SpanStatus(Kind::kFailed, std::move(x)); }
  static SpanStatus Cancelled() { return SpanStatus(Kind::kCancelled, nullptr); }

  Kind kind() const { return kind_; }
  const std::exception_ptr& x() const { return x_; }
  bool operator==(const SpanStatus& other) const { return kind_ == other.kind_ && x_ == other.x_; }
  int32_t Hash() const;
  std::string Text() const;  // "Success", "Failed(x=<error>)", "Cancelled"

 private:
  SpanStatus(Kind kind, std::exception_ptr x) : kind_(kind), x_(std::move(x)) {}
  Kind kind_;
  std::exception_ptr x_;
};

// The text of an error as spans print it: its type name, then ": " and its message when it has one.
std::string ErrorText(const std::exception_ptr& error);

class Span {
 public:
  virtual ~Span() = default;
  // A child span for the described work.
  virtual std::shared_ptr<CompletableSpan> StartChild(const SpanInfo& info) = 0;
  virtual std::string Text() const = 0;

  // The one shared no-op span.
  static std::shared_ptr<CompletableSpan> Noop();
};

class CompletableSpan : public Span {
 public:
  virtual void Complete(const SpanStatus& status) = 0;
};

// Spans take part in records by identity.
inline int32_t QuillHash(const Span& span) {
  const auto bits = reinterpret_cast<uintptr_t>(&span);
  return static_cast<int32_t>(bits ^ (bits >> 32));
}
inline void QuillText(std::string& out, const Span& span) { out += span.Text(); }

// The description of a span to be started.
struct SpanInfo {
  std::string name;
  bool isScope = false;
  std::shared_ptr<runtime::Job> job;
  std::map<std::string, std::string> map;  // attributes
  std::optional<int64_t> startTimestampNano;
  std::shared_ptr<Span> cause;

  // Checks the required fields (an IllegalArgumentException naming the field).
  static SpanInfo Create(std::string name, bool is_scope, std::shared_ptr<runtime::Job> job,
                         std::map<std::string, std::string> map = {});
  bool operator==(const SpanInfo&) const = default;
};
QUILL_RECORD(SpanInfo, name, isScope, job, map, startTimestampNano, cause)

// Fills a span description; accepted by SpannedScope for recording spans (the no-op span needs none).
class SpanInfoBuilder {
 public:
  explicit SpanInfoBuilder(SpanInfo& info) : info_(info) {}
  void Set(const std::string& key, std::string value) { info_.map[key] = std::move(value); }

 private:
  SpanInfo& info_;
};

}  // namespace quill::tracing
