#include "daemon/logging/log_setup.h"

#include "daemon/core/shared/paths.h"
#include "daemon/logging/appender.h"
#include "daemon/logging/log_levels.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include "applib/logger/failure_text.h"
#include "kernel/base/native_text.h"

#include <spdlog/sinks/null_sink.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

namespace app::daemon::logging {

namespace fs = std::filesystem;
using app::daemon::shared::DaemonPaths;
using app::logger::Level;

namespace {

// Records pass the level of their logger before anything is formatted; then they go to the file and
// to the appenders of the root logger.
class LayoutLogger final : public app::logger::SinkLogger {
 public:
  LayoutLogger(std::vector<spdlog::sink_ptr> sinks, std::shared_ptr<LoggerContext> context)
      : SinkLogger(std::move(sinks)), context_(std::move(context)) {}
  std::string text() const override { return "LayoutLogger"; }

  using SinkLogger::log;
  void log(const app::logger::LogMessage& message) override {
    if (!enabled(message)) return;
    SinkLogger::log(message);
    context_->append(message);
  }

 protected:
  bool enabled(const app::logger::LogMessage& message) const override {
    const std::string_view name = message.tags.empty() ? kRootLogger : std::string_view(message.tags.back());
    return message.level <= LogLevels::instance().effective(name);
  }
  std::string line(const app::logger::LogMessage& message) const override {
    return layoutLine(message, std::chrono::system_clock::now(), lineSeparator());
  }

 private:
  std::shared_ptr<LoggerContext> context_;
};

// A file that cannot be opened does not stop the program: its records are lost, and standard error
// says why once.
spdlog::sink_ptr fileSink(const fs::path& logFile, bool rolling) {
  try {
    if (rolling) return app::logger::rollingFileSink(logFile, kRollBytes, kRolledFiles);
    return app::logger::fileSink(logFile);
  } catch (const std::exception& failure) {
    std::cerr << failure.what() << std::endl;
    return std::make_shared<spdlog::sinks::null_sink_mt>();
  }
}

std::shared_ptr<app::logger::Logger> makeLogger(bool console, const fs::path& logFile, bool rolling,
                                                std::shared_ptr<LoggerContext> context) {
  if (logFile.has_parent_path()) fs::create_directories(logFile.parent_path());
  LogLevels::instance().reset(LoggerSetupFuncs::readRootLevel(DaemonPaths::dataDirectory() / "logger.txt"));
  std::vector<spdlog::sink_ptr> sinks;
  if (console) sinks.push_back(app::logger::consoleSink());
  sinks.push_back(fileSink(logFile, rolling));
  for (auto& sink : sinks) sink->set_level(spdlog::level::trace);
  return std::make_shared<LayoutLogger>(std::move(sinks), std::move(context));
}

std::string utcTimestamp(std::chrono::system_clock::time_point at) {
  const auto seconds = std::chrono::system_clock::to_time_t(at);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
  const std::tm utc = fmt::gmtime(seconds);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &utc);
  return fmt::format("{}.{:03}Z", buffer, millis);
}

std::string withoutFinalLineEnd(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string separated(const std::string& text, std::string_view lineSeparator) {
  if (lineSeparator == "\n") return text;
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out.append(lineSeparator);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string layoutLine(const app::logger::LogMessage& message, std::chrono::system_clock::time_point at,
                       std::string_view lineSeparator) {
  std::string_view name = message.tags.empty() ? kRootLogger : std::string_view(message.tags.back());
  if (name.size() > 32) name = name.substr(name.size() - 32);
  std::string line = fmt::format("{} {:<5} {} - {}", utcTimestamp(at), app::logger::levelName(message.level), name,
                                 message.message.value_or("null"));
  if (!message.cause) return line;
  const std::string report = separated(withoutFinalLineEnd(app::logger::failureReport(message.cause)), lineSeparator);
  line += message.level == Level::ERROR ? std::string(lineSeparator) : std::string(" ");
  return line + report;
}

std::string LoggerSetupFuncs::logFileShortName(const std::string& prefix, pid_t pid) {
  return quill::util::EnvironmentVariable("VELMORAD_DEBUG_PORT") ? prefix + "-debug" : prefix + "-" + std::to_string(pid);
}

fs::path LoggerSetupFuncs::logFile(const std::string& prefix) {
  return DaemonPaths::logDirectory() / quill::util::PathOfUtf8(logFileShortName(prefix, ::getpid()) + ".log");
}

fs::path LoggerSetupFuncs::logFilePath(const std::string& prefix) {
  fs::create_directories(DaemonPaths::logDirectory());
  return logFile(prefix);
}

fs::path LoggerSetupFuncs::daemonLogFile() { return daemonLogFile(::getpid()); }

fs::path LoggerSetupFuncs::daemonLogFile(pid_t pid) {
  return DaemonPaths::logDirectory() / quill::util::PathOfUtf8(logFileShortName("daemon", pid) + ".log");
}

Level LoggerSetupFuncs::readRootLevel(const fs::path& levelFile) {
  std::ifstream in(levelFile, std::ios::binary);
  if (!in) return Level::INFO;
  std::ostringstream raw;
  raw << in.rdbuf();
  std::string text = raw.str();
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return Level::INFO;
  text = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
  if (text == "ROOT=TRACE") return Level::TRACE;
  if (text == "ROOT=DEBUG") return Level::DEBUG;
  return Level::INFO;
}

LoggerSetupFuncs::Installed::Installed(bool console, const fs::path& logFile, bool rolling)
    : context_(std::make_shared<LoggerContext>()),
      previousContext_(LoggerContext::current()),
      handle_(app::logger::Companion::instance()->setGlobalDelegate(makeLogger(console, logFile, rolling, context_))) {
  LoggerContext::install(context_);
}

LoggerSetupFuncs::Installed::~Installed() {
  // The appenders stop while the file still takes what they log as they finish.
  context_->stop();
  LoggerContext::install(previousContext_);
  try {
    handle_.close();
  } catch (...) {
    // Somebody exchanged the delegate meanwhile; the previous one is back all the same.
  }
}

}  // namespace app::daemon::logging
