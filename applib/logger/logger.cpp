#include "applib/logger/logger.h"

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <chrono>
#include <ctime>
#include <functional>

#include "applib/logger/failure_text.h"
#include "kernel/base/record.h"

namespace app::logger {

std::string_view levelName(Level level) {
  static constexpr std::array<std::string_view, 5> kNames = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  return kNames[static_cast<size_t>(level)];
}

std::string_view levelShortName(Level level) {
  static constexpr std::array<std::string_view, 5> kNames = {"ERR", "WRN", "INF", "DBG", "TRC"};
  return kNames[static_cast<size_t>(level)];
}

std::string toString(const LogMessage& message) {
  return fmt::format("LogMessage(tags=[{}], level={}, message={}, cause={})", fmt::join(message.tags, ", "),
                     levelName(message.level), message.message.value_or("null"),
                     message.cause ? failureText(message.cause) : "null");
}

namespace {

// Agrees with exception_ptr equality: the address of the failure object itself.
uint32_t identityHash(const std::exception_ptr& failure) {
  if (!failure) return 0;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& object) {
    return static_cast<uint32_t>(std::hash<const void*>{}(&object));
  } catch (...) {
    return 1;
  }
}

}  // namespace

int32_t hashCode(const LogMessage& message) {
  uint32_t h = static_cast<uint32_t>(quill::records::ValueHash(message.tags));
  h = 31 * h + static_cast<uint32_t>(message.level);
  h = 31 * h + static_cast<uint32_t>(quill::records::ValueHash(message.message));
  h = 31 * h + identityHash(message.cause);
  return static_cast<int32_t>(h);
}

std::string Logger::text() const { return fmt::format("Logger@{}", static_cast<const void*>(this)); }

// ---- global delegate ----

Companion::Companion() : delegate_(PrintStreamLogger::standardError()) {}

const std::shared_ptr<Companion>& Companion::instance() {
  static const std::shared_ptr<Companion> kInstance(new Companion());
  return kInstance;
}

void Companion::log(const LogMessage& message) {
  // One atomic read: a record goes wholly to the old or wholly to the new delegate.
  delegate_.load()->log(message);
}

DelegateHandle Companion::setGlobalDelegate(std::shared_ptr<Logger> delegate) {
  auto previous = delegate_.exchange(delegate);
  return DelegateHandle(std::move(previous), std::move(delegate));
}

DelegateHandle::DelegateHandle(DelegateHandle&& other) noexcept
    : previous_(std::move(other.previous_)), installed_(std::move(other.installed_)), closed_(other.closed_) {
  other.closed_ = true;
}

DelegateHandle::~DelegateHandle() {
  if (closed_) return;
  try {
    close();
  } catch (const quill::util::IllegalStateException&) {
  }
}

void DelegateHandle::close() {
  closed_ = true;
  auto found = Companion::instance()->delegate_.exchange(previous_);
  if (found != installed_) {
    throw quill::util::IllegalStateException("Unexpected delegate before restoring to " + previous_->text() + ": " +
                                             (found ? found->text() : std::string("null")));
  }
}

// ---- tagging ----

TaggedLogger::TaggedLogger(std::shared_ptr<Logger> base, std::vector<std::string> tags)
    : base_(std::move(base)), tags_(std::move(tags)) {
  if (tags_.empty()) throw quill::util::IllegalArgumentException("tags must not be empty");
}

void TaggedLogger::log(const LogMessage& message) {
  base_->log(message.copy(tags_, message.level, message.message, message.cause));
}

std::string TaggedLogger::text() const {
  return fmt::format("TaggedLogger(base={}, tags=[{}])", base_->text(), fmt::join(tags_, ", "));
}

std::shared_ptr<TaggedLogger> tag(const std::shared_ptr<Logger>& receiver, std::string tag) {
  if (auto* view = dynamic_cast<TaggedLogger*>(receiver.get())) {
    auto tags = view->tags();
    tags.push_back(std::move(tag));
    return std::make_shared<TaggedLogger>(view->base(), std::move(tags));
  }
  return std::make_shared<TaggedLogger>(receiver, std::vector<std::string>{std::move(tag)});
}

std::shared_ptr<TaggedLogger> taggedLogger(std::string tagText) {
  return tag(Companion::instance(), std::move(tagText));
}

// ---- line format ----

namespace {

std::string localTimestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &seconds);
#else
  localtime_r(&seconds, &local);
#endif
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("{}.{:03}", buffer, millis);
}

spdlog::level::level_enum toSpdlog(Level level) {
  switch (level) {
    case Level::ERROR: return spdlog::level::err;
    case Level::WARN: return spdlog::level::warn;
    case Level::INFO: return spdlog::level::info;
    case Level::DEBUG: return spdlog::level::debug;
    case Level::TRACE: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

spdlog::sink_ptr withPlainFormat(spdlog::sink_ptr sink, std::string_view lineSeparator) {
  // The line is formatted by formatLine; the sink only adds the line end.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local,
                                                                  std::string(lineSeparator)));
  return sink;
}

std::string withSeparator(std::string text, std::string_view lineSeparator) {
  if (lineSeparator == "\n") return text;
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += lineSeparator;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string formatLine(const LogMessage& message, std::string_view lineSeparator) {
  std::string line = localTimestamp();
  line += " [";
  line += levelShortName(message.level);
  line += "] ";
  if (!message.tags.empty()) line += fmt::format("[{}]", fmt::join(message.tags, ", "));
  if (message.message) {
    line += ' ';
    line += *message.message;
  }
  if (message.cause) {
    line += ' ';
    if (message.level == Level::ERROR || message.level == Level::WARN) {
      line += withSeparator(failureReport(message.cause), lineSeparator);
    } else {
      line += failureTypeName(message.cause) + ": " + failureMessage(message.cause).value_or("null");
    }
  }
  return line;
}

SinkLogger::SinkLogger(std::vector<spdlog::sink_ptr> sinks, std::string_view lineSeparator)
    : sinks_(std::move(sinks)), lineSeparator_(lineSeparator) {
  for (auto& sink : sinks_) withPlainFormat(sink, lineSeparator_);
}

void SinkLogger::log(const LogMessage& message) {
  if (!enabled(message)) return;
  const auto level = toSpdlog(message.level);
  std::string text;
  for (const auto& sink : sinks_) {
    if (!sink->should_log(level)) continue;
    if (text.empty()) text = line(message);
    try {
      sink->log(spdlog::details::log_msg(spdlog::string_view_t(), level, text));
      sink->flush();
    } catch (...) {
      // Logging never fails its caller because of its output.
    }
  }
}

std::string SinkLogger::text() const { return fmt::format("SinkLogger(sinks={})", sinks_.size()); }

PrintStreamLogger::PrintStreamLogger(std::ostream& stream, std::string_view lineSeparator)
    : PrintStreamLogger(std::make_shared<spdlog::sinks::ostream_sink_mt>(stream, true), lineSeparator) {}

PrintStreamLogger::PrintStreamLogger(spdlog::sink_ptr sink, std::string_view lineSeparator)
    : SinkLogger({std::move(sink)}, lineSeparator) {}

std::shared_ptr<PrintStreamLogger> PrintStreamLogger::standardError() {
  return std::shared_ptr<PrintStreamLogger>(new PrintStreamLogger(consoleSink(), kLineSeparator));
}

spdlog::sink_ptr consoleSink() { return std::make_shared<spdlog::sinks::stderr_sink_mt>(); }

}  // namespace app::logger
