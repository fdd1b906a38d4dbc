#include "ombrix/logging/log.h"

#include "kernel/base/errors.h"
#include "ombrix/logging/subscriber.h"
#include "ombrix/logging/text_forms.h"

#include <atomic>
#include <mutex>

namespace ombrix::logging {

// Appends the written form of `fields` to `out`, a blank before each but a first one at `start`.
void AppendFieldText(std::string& out, const std::vector<Field>& fields, size_t start);

namespace {

thread_local std::shared_ptr<const Span::Data> current_span;

std::string FieldText(const std::vector<Field>& fields) {
  std::string text;
  AppendFieldText(text, fields, 0);
  return text;
}

}  // namespace

const char* LevelName(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "ERROR";
}

Field Str(std::string_view name, std::string_view value) { return {std::string(name), DebugQuote(value)}; }
Field Raw(std::string_view name, std::string value) { return {std::string(name), std::move(value)}; }

void AppendError(std::vector<Field>& fields, std::string_view name, const std::exception_ptr& error) {
  fields.push_back({std::string(name), quill::util::MessageOf(error)});
  std::string sources;
  for (auto cause = quill::util::CauseOf(error); cause; cause = quill::util::CauseOf(cause)) {
    sources += sources.empty() ? "[" : ", ";
    sources += quill::util::MessageOf(cause);
  }
  if (!sources.empty()) fields.push_back({std::string(name) + ".sources", sources + "]"});
}

void AppendFieldText(std::string& out, const std::vector<Field>& fields, size_t start) {
  bool first = out.size() == start;
  for (const auto& field : fields) {
    if (field.name.starts_with("log.")) continue;
    if (!first) out += ' ';
    first = false;
    std::string_view name = field.name;
    if (name.starts_with("r#")) name.remove_prefix(2);
    if (name == "message") {
      out += EscapeMessage(field.text);
    } else {
      out.append(name).append("=").append(field.text);
    }
  }
}

Span::Span(Level level, std::string_view name, std::string_view target, std::vector<Field> fields)
    : data_(std::make_shared<Data>(Data{level, std::string(name), std::string(target), FieldText(fields), current_span})) {}

Span::Span(const Span& parent, Level level, std::string_view name, std::string_view target, std::vector<Field> fields)
    : data_(std::make_shared<Data>(Data{level, std::string(name), std::string(target), FieldText(fields), parent.data_})) {}

std::optional<Span> SpanIfEnabled(Level level, std::string_view name, std::string_view target,
                                  std::vector<Field> fields) {
  if (!Enabled(level, target)) return std::nullopt;
  return Span(level, name, target, std::move(fields));
}

std::optional<Span> CategorySpanIfEnabled(Level level, std::string_view name, std::string_view target,
                                          std::vector<Field> fields) {
  if (!Enabled(level, name) && !Enabled(level, target)) return std::nullopt;
  return Span(level, name, target, std::move(fields));
}

ScopedSpan::ScopedSpan(Level level, std::string_view name, std::string_view target)
    : span_(SpanIfEnabled(level, name, target)) {
  if (span_) entered_.emplace(*span_);
}

void ScopedSpan::Return(std::string debug_form) const {
  if (!span_) return;
  const auto& data = *span_->data();
  Emit(data.level, data.target, "", {Raw("return", std::move(debug_form))}, Parent::Of(*span_));
}

void Span::Record(const std::vector<Field>& fields) {
  const std::string more = FieldText(fields);
  if (more.empty()) return;
  if (!data_->field_text.empty()) data_->field_text += ' ';
  data_->field_text += more;
}

const std::shared_ptr<const Span::Data>& CurrentSpan() { return current_span; }

std::shared_ptr<const Span::Data> SwapCurrentSpan(std::shared_ptr<const Span::Data> span) {
  std::swap(span, current_span);
  return span;
}

namespace {
std::mutex default_mutex;
std::shared_ptr<CategoryFilterSubscriber> default_subscriber;
std::atomic<CategoryFilterSubscriber*> default_raw{nullptr};
}  // namespace

void InstallDefaultSubscriber() {
  std::lock_guard lock(default_mutex);
  if (default_subscriber) {
    throw quill::util::IllegalStateException(
        "Failed to set up logging: a global default subscriber has already been set");
  }
  default_subscriber = LOG_SUBSCRIBER();
  default_raw.store(default_subscriber.get());
}

std::shared_ptr<CategoryFilterSubscriber> ReplaceDefaultSubscriberForTesting(
    std::shared_ptr<CategoryFilterSubscriber> subscriber) {
  std::lock_guard lock(default_mutex);
  std::swap(subscriber, default_subscriber);
  default_raw.store(default_subscriber.get());
  return subscriber;
}

bool Enabled(Level level, std::string_view target) {
  // The default is never released once installed in the agent; tests replace it only between cases.
  auto* subscriber = default_raw.load(std::memory_order_acquire);
  return subscriber && subscriber->IsEnabled(level, target);
}

void Emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields, Parent parent) {
  auto* subscriber = default_raw.load(std::memory_order_acquire);
  if (subscriber) subscriber->Event(level, target, message, fields, parent);
}

}  // namespace ombrix::logging
