#pragma once
// The agent's logging facade: events and spans with a level, a target and named fields.
//
// Diagnostics are grouped in nine categories ("ombrix::-fs", "ombrix::-grpc", ...) whose levels a client
// can raise at run time (subscriber.h). An operation of a category runs inside a span named after the
// category's target, "::" and the operation:
//
//   ombrix::logging::Span span(ombrix::logging::Level::Info, "ombrix::-grpc::close_file", "ombrix_service::fs");
//   ombrix::logging::SpanGuard entered(span);
//   OMBRIX_DEBUG("ombrix_service::fs", "closing", ombrix::logging::Num("fd", fd));
//
// Events are written as one line each to standard error by the installed subscriber (subscriber.h);
// nothing is written before it is installed. Coroutines that suspend must re-enter their span on the
// thread that resumes them (CurrentSpan / SwapCurrentSpan are the hooks for a task-context element).

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ombrix::logging {

// In increasing severity.
enum class Level : uint8_t { Trace, Debug, Info, Warn, Error };
const char* LevelName(Level level);

// One named field of an event or span, with its value already in its written form.
struct Field {
  std::string name;
  std::string text;
};

// A text value, written in double quotes with escapes.
Field Str(std::string_view name, std::string_view value);
// A value written as given (numbers, truth values, or a debug form the caller built, such as "None").
Field Raw(std::string_view name, std::string value);
template <class T>
  requires std::is_arithmetic_v<T>
Field Num(std::string_view name, T value) {
  if constexpr (std::is_same_v<T, bool>) {
    return Raw(name, value ? "true" : "false");
  } else {
    return Raw(name, std::to_string(value));
  }
}
// An error value: its text, then a further field "<name>.sources" listing the texts of its causes
// (the cause chain of quill::util::Error) when it has any. Appends to `fields`.
void AppendError(std::vector<Field>& fields, std::string_view name, const std::exception_ptr& error);

// A span: an operation inside which events happen. Created with the span that is current on the
// creating thread as its parent; entered with SpanGuard.
class Span {
 public:
  struct Data;
  Span(Level level, std::string_view name, std::string_view target, std::vector<Field> fields = {});
  // A span whose parent is `parent` rather than the current span.
  Span(const Span& parent, Level level, std::string_view name, std::string_view target, std::vector<Field> fields = {});
  // Appends fields to the span's field text (after one blank).
  void Record(const std::vector<Field>& fields);
  const std::shared_ptr<Data>& data() const { return data_; }

 private:
  std::shared_ptr<Data> data_;
};

struct Span::Data {
  Level level;
  std::string name;
  std::string target;
  std::string field_text;
  std::shared_ptr<const Data> parent;
};

// The innermost entered span of the calling thread, or null.
const std::shared_ptr<const Span::Data>& CurrentSpan();
// Makes `span` the calling thread's current span and returns the previous one.
std::shared_ptr<const Span::Data> SwapCurrentSpan(std::shared_ptr<const Span::Data> span);

// Enters a span on the calling thread for its lifetime.
class SpanGuard {
 public:
  explicit SpanGuard(const Span& span) : previous_(SwapCurrentSpan(span.data())) {}
  ~SpanGuard() { SwapCurrentSpan(std::move(previous_)); }
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;

 private:
  std::shared_ptr<const Span::Data> previous_;
};

// A span of `level` and `target` when the installed subscriber admits that level there now; none
// otherwise (the operation then runs without a span, with the same behaviour).
std::optional<Span> SpanIfEnabled(Level level, std::string_view name, std::string_view target,
                                  std::vector<Field> fields = {});
// The same for a span whose name ("ombrix::-fs::stat") puts it in a category: it is written when the
// category's level or the target's admits it.
std::optional<Span> CategorySpanIfEnabled(Level level, std::string_view name, std::string_view target,
                                          std::vector<Field> fields = {});

// A span entered on the creating thread for the object's lifetime, when its level is enabled: for an
// operation that never suspends. Return() records the operation's result as an event of the span's
// level whose only field, `return`, is `debug_form`.
class ScopedSpan {
 public:
  ScopedSpan(Level level, std::string_view name, std::string_view target);
  void Return(std::string debug_form) const;

 private:
  std::optional<Span> span_;
  std::optional<SpanGuard> entered_;
};

// Where an event's scope comes from.
struct Parent {
  enum class Kind { Contextual, Explicit, Root } kind = Kind::Contextual;
  std::shared_ptr<const Span::Data> span;  // for Explicit
  static Parent Of(const Span& span) { return {Kind::Explicit, span.data()}; }
  static Parent None() { return {Kind::Root, nullptr}; }
};

// Whether the installed subscriber admits an event of `level` and `target` on this thread now.
bool Enabled(Level level, std::string_view target);
// Emits an event to the installed subscriber (it decides again whether to write it).
void Emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields = {},
          Parent parent = {});

}  // namespace ombrix::logging

#define OMBRIX_LOG(level, target, ...)                                     \
  do {                                                                     \
    if (::ombrix::logging::Enabled(level, target)) {                       \
      ::ombrix::logging::Emit(level, target, __VA_ARGS__);                 \
    }                                                                      \
  } while (0)
#define OMBRIX_TRACE(target, ...) OMBRIX_LOG(::ombrix::logging::Level::Trace, target, __VA_ARGS__)
#define OMBRIX_DEBUG(target, ...) OMBRIX_LOG(::ombrix::logging::Level::Debug, target, __VA_ARGS__)
#define OMBRIX_INFO(target, ...) OMBRIX_LOG(::ombrix::logging::Level::Info, target, __VA_ARGS__)
#define OMBRIX_WARN(target, ...) OMBRIX_LOG(::ombrix::logging::Level::Warn, target, __VA_ARGS__)
#define OMBRIX_ERROR(target, ...) OMBRIX_LOG(::ombrix::logging::Level::Error, target, __VA_ARGS__)
