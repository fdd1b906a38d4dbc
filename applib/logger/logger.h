#pragma once
// The daemon's tagged logger. Components take a tagged view of the process-wide logger once
// (`tag(Companion::instance(), "worker")`) and log through the shorthand operations; every call becomes
// one immutable LogMessage that reaches the global delegate, the one sink installed at that moment.
// The shorthands never filter by level: the sink decides what it keeps.

#include <spdlog/sinks/sink.h>

#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/base/errors.h"

namespace app::logger {

// Most severe first; levels compare by their number.
enum class Level : int { ERROR = 0, WARN = 1, INFO = 2, DEBUG = 3, TRACE = 4 };

inline constexpr std::array<Level, 5> kLevelValues = {Level::ERROR, Level::WARN, Level::INFO, Level::DEBUG,
                                                     Level::TRACE};
std::string_view levelName(Level level);       // "ERROR"
std::string_view levelShortName(Level level);  // "ERR"

struct LogMessage {
  std::vector<std::string> tags;
  Level level;
  std::optional<std::string> message;
  std::exception_ptr cause;  // compared by identity: the same failure object

  LogMessage copy(std::vector<std::string> newTags, Level newLevel, std::optional<std::string> newMessage,
                  std::exception_ptr newCause) const {
    return LogMessage{std::move(newTags), newLevel, std::move(newMessage), std::move(newCause)};
  }
  bool operator==(const LogMessage&) const = default;
};

// "LogMessage(tags=[a, b], level=ERROR, message=boom, cause=null)"
std::string toString(const LogMessage& message);
int32_t hashCode(const LogMessage& message);

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void log(const LogMessage& message) = 0;
  // Text form, used in the delegate-exchange error.
  virtual std::string text() const;

  void error(std::optional<std::string> message, std::exception_ptr cause = nullptr) {
    emit(Level::ERROR, std::move(message), std::move(cause));
  }
  void error(std::exception_ptr cause) { emit(Level::ERROR, std::nullopt, std::move(cause)); }
  void warn(std::optional<std::string> message, std::exception_ptr cause = nullptr) {
    emit(Level::WARN, std::move(message), std::move(cause));
  }
  void info(std::optional<std::string> message, std::exception_ptr cause = nullptr) {
    emit(Level::INFO, std::move(message), std::move(cause));
  }
  void debug(std::optional<std::string> message, std::exception_ptr cause = nullptr) {
    emit(Level::DEBUG, std::move(message), std::move(cause));
  }
  // The message is built at once, whatever the sink keeps; a failing builder logs nothing.
  template <class Build>
    requires std::invocable<Build&> && std::convertible_to<std::invoke_result_t<Build&>, std::string>
  void debug(Build&& build) {
    debug(std::optional<std::string>(std::string(build())));
  }
  void trace(std::optional<std::string> message, std::exception_ptr cause = nullptr) {
    emit(Level::TRACE, std::move(message), std::move(cause));
  }
  void log(Level level, std::optional<std::string> message, std::exception_ptr cause) {
    emit(level, std::move(message), std::move(cause));
  }

 private:
  void emit(Level level, std::optional<std::string> message, std::exception_ptr cause) {
    log(LogMessage{{}, level, std::move(message), std::move(cause)});
  }
};

class Companion;

// Closing puts back the delegate that was there before; it raises IllegalStateException when somebody
// else exchanged the delegate in between (the previous one is restored all the same). Destroying an
// unclosed handle closes it and swallows that error.
class DelegateHandle {
 public:
  DelegateHandle(std::shared_ptr<Logger> previous, std::shared_ptr<Logger> installed)
      : previous_(std::move(previous)), installed_(std::move(installed)) {}
  DelegateHandle(DelegateHandle&& other) noexcept;
  DelegateHandle& operator=(DelegateHandle&&) = delete;
  DelegateHandle(const DelegateHandle&) = delete;
  ~DelegateHandle();

  void close();

 private:
  std::shared_ptr<Logger> previous_;
  std::shared_ptr<Logger> installed_;
  bool closed_ = false;
};

// The process-wide logger: passes every record to the global delegate, which starts as a
// PrintStreamLogger on standard error.
class Companion final : public Logger {
 public:
  static const std::shared_ptr<Companion>& instance();

  using Logger::log;
  void log(const LogMessage& message) override;
  std::string text() const override { return "Logger.Companion"; }

  [[nodiscard]] DelegateHandle setGlobalDelegate(std::shared_ptr<Logger> delegate);
  std::shared_ptr<Logger> globalDelegate() const { return delegate_.load(); }

 private:
  friend class DelegateHandle;
  Companion();
  std::atomic<std::shared_ptr<Logger>> delegate_;
};

// A view that stamps its tags on every record in place of the record's own.
class TaggedLogger final : public Logger {
 public:
  TaggedLogger(std::shared_ptr<Logger> base, std::vector<std::string> tags);

  using Logger::log;
  void log(const LogMessage& message) override;
  std::string text() const override;

  const std::shared_ptr<Logger>& base() const { return base_; }
  const std::vector<std::string>& tags() const { return tags_; }

 private:
  std::shared_ptr<Logger> base_;
  std::vector<std::string> tags_;
};

// Views never nest: tagging a view appends to its tags over the same base.
std::shared_ptr<TaggedLogger> tag(const std::shared_ptr<Logger>& receiver, std::string tag);
// The usual component logger: the process-wide logger tagged once.
std::shared_ptr<TaggedLogger> taggedLogger(std::string tag);

// The operating system's line separator.
#if defined(_WIN32)
inline constexpr std::string_view kLineSeparator = "\r\n";
#else
inline constexpr std::string_view kLineSeparator = "\n";
#endif

// The line of one record, without the line end:
// "2026-03-01 14:05:09.042 [WRN] [ssh, pool] connection lost". At ERROR and WARN a cause adds its full
// report, which ends with a line end of its own.
std::string formatLine(const LogMessage& message, std::string_view lineSeparator = kLineSeparator);

// Writes records through spdlog sinks, each record as one locked write of its whole text. A sink's own
// level (spdlog's) still filters; write failures are ignored. Subclasses may choose their own line and
// drop records before anything is formatted.
class SinkLogger : public Logger {
 public:
  explicit SinkLogger(std::vector<spdlog::sink_ptr> sinks, std::string_view lineSeparator = kLineSeparator);

  using Logger::log;
  void log(const LogMessage& message) override;
  std::string text() const override;

 protected:
  virtual bool enabled(const LogMessage&) const { return true; }
  // The record's text without the line end that the sink adds.
  virtual std::string line(const LogMessage& message) const { return formatLine(message, lineSeparator_); }
  const std::string& lineSeparator() const { return lineSeparator_; }

 private:
  std::vector<spdlog::sink_ptr> sinks_;
  std::string lineSeparator_;
};

// The default sink: every level, on one text stream.
class PrintStreamLogger final : public SinkLogger {
 public:
  explicit PrintStreamLogger(std::ostream& stream, std::string_view lineSeparator = kLineSeparator);
  static std::shared_ptr<PrintStreamLogger> standardError();
  std::string text() const override { return "PrintStreamLogger"; }

 private:
  PrintStreamLogger(spdlog::sink_ptr sink, std::string_view lineSeparator);
};

// Sinks for the daemon's logging set-up. The file sinks open their file through its path and append
// to it; a rolling file rolls into file.1.log ... file.<maxFiles>.log before a record would take it past
// `maxBytes`. They raise IOException when the file cannot be opened.
spdlog::sink_ptr consoleSink();  // standard error
spdlog::sink_ptr fileSink(const std::filesystem::path& file);
spdlog::sink_ptr rollingFileSink(const std::filesystem::path& file, size_t maxBytes, size_t maxFiles);

// Carries the HTTP client library's own log lines into a logger, at TRACE.
class HttpClientLogger {
 public:
  explicit HttpClientLogger(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}
  void log(const std::string& line) const { logger_->trace(line); }

 private:
  std::shared_ptr<Logger> logger_;
};

// A failure wrapped for logging under the logging site's message; error reports count it as sanitized
// when the flag is set.
class LoggedError : public quill::util::Error {
 public:
  LoggedError(std::optional<std::string> message, std::exception_ptr cause, bool sanitized)
      : Error(message ? Error(std::move(*message), std::move(cause)) : Error(std::nullopt, std::move(cause))),
        sanitized_(sanitized) {}
  bool sanitized() const { return sanitized_; }

 private:
  bool sanitized_;
};

}  // namespace app::logger
