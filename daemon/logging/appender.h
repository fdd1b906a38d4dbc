#pragma once
// Appenders beside the daemon's own file: while a logging set-up is installed, every record that passes
// its logger's level also goes to the appenders attached to the root logger of that set-up's context.
// Stopping the set-up stops its appenders before the file is closed.

#include "applib/logger/logger.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace app::daemon::logging {

class Appender {
 public:
  explicit Appender(std::string name) : name_(std::move(name)) {}
  virtual ~Appender() = default;
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;

  const std::string& name() const { return name_; }
  bool isStarted() const { return started_.load(); }
  virtual void start() { started_ = true; }
  virtual void stop() { started_ = false; }

  // Serialised with this appender's other records; passed to append only while started.
  void doAppend(const app::logger::LogMessage& message);

 protected:
  virtual void append(const app::logger::LogMessage& message) = 0;

 private:
  std::string name_;
  std::atomic<bool> started_{false};
  std::mutex appending_;
};

class LoggerContext {
 public:
  // The context of the installed set-up; none outside withLogger.
  static std::shared_ptr<LoggerContext> current();

  // Attaches to the root logger, "ROOT"; it stays until the context stops.
  void addRootAppender(std::shared_ptr<Appender> appender);
  std::vector<std::string> rootAppenderNames() const;
  void append(const app::logger::LogMessage& message) const;
  // Stops every appender, in the order they were attached; later records reach none.
  void stop();

 private:
  friend struct LoggerSetupFuncs;
  static void install(std::shared_ptr<LoggerContext> context);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Appender>> root_;
  bool stopped_ = false;
};

}  // namespace app::daemon::logging
