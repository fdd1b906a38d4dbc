#include "daemon/logging/appender.h"

namespace app::daemon::logging {

namespace {

std::atomic<std::shared_ptr<LoggerContext>>& installed() {
  static std::atomic<std::shared_ptr<LoggerContext>> context;
  return context;
}

}  // namespace

void Appender::doAppend(const app::logger::LogMessage& message) {
  std::lock_guard lock(appending_);
  if (!started_) return;
  try {
    append(message);
  } catch (...) {
    // An appender's failure never reaches the code that logs.
  }
}

std::shared_ptr<LoggerContext> LoggerContext::current() { return installed().load(); }

void LoggerContext::install(std::shared_ptr<LoggerContext> context) { installed().store(std::move(context)); }

void LoggerContext::addRootAppender(std::shared_ptr<Appender> appender) {
  std::lock_guard lock(mutex_);
  if (!stopped_) root_.push_back(std::move(appender));
}

std::vector<std::string> LoggerContext::rootAppenderNames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& appender : root_) names.push_back(appender->name());
  return names;
}

void LoggerContext::append(const app::logger::LogMessage& message) const {
  std::vector<std::shared_ptr<Appender>> appenders;
  {
    std::lock_guard lock(mutex_);
    if (root_.empty()) return;
    appenders = root_;
  }
  for (const auto& appender : appenders) appender->doAppend(message);
}

void LoggerContext::stop() {
  std::vector<std::shared_ptr<Appender>> appenders;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    appenders.swap(root_);
  }
  for (const auto& appender : appenders) appender->stop();
}

}  // namespace app::daemon::logging
