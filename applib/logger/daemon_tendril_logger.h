#pragma once
// The daemon's binding of the base library's logger facade: library loggers forward to the tagged
// application logger, with every level on so that filtering is left to the application's sink.

#include <memory>
#include <string>
#include <string_view>

#include "applib/logger/logger.h"
#include "kernel/util/async/logging.h"

namespace app::logger {

class LoggerImpl final : public quill::util::logging::BaseLogger {
 public:
  explicit LoggerImpl(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

  bool IsTraceEnabled() const override { return trace_; }
  bool IsDebugEnabled() const override { return debug_; }
  bool IsInfoEnabled() const override { return info_; }
  bool IsWarnEnabled() const override { return warn_; }
  bool IsErrorEnabled() const override { return error_; }
  void Trace(std::string_view message, std::exception_ptr failure = nullptr) const override {
    logger_->trace(std::string(message), std::move(failure));
  }
  void Debug(std::string_view message, std::exception_ptr failure = nullptr) const override {
    logger_->debug(std::string(message), std::move(failure));
  }
  void Info(std::string_view message, std::exception_ptr failure = nullptr) const override {
    logger_->info(std::string(message), std::move(failure));
  }
  void Warn(std::string_view message, std::exception_ptr failure = nullptr) const override {
    logger_->warn(std::string(message), std::move(failure));
  }
  void Error(std::string_view message, std::exception_ptr failure = nullptr) const override {
    logger_->error(std::string(message), std::move(failure));
  }

  const std::shared_ptr<Logger>& logger() const { return logger_; }

 private:
  std::shared_ptr<Logger> logger_;
  bool debug_ = true;
  bool error_ = true;
  bool info_ = true;
  bool trace_ = true;
  bool warn_ = true;
};

class DaemonTendrilLogger final : public quill::util::logging::KLoggerFactory {
 public:
  // A logger over the process-wide logger tagged with the owner's name.
  quill::util::logging::KLogger Logger(std::string_view ownerClass) override { return logger(ownerClass); }
  quill::util::logging::KLogger logger(std::string_view name) const {
    return quill::util::logging::KLogger(std::make_shared<LoggerImpl>(taggedLogger(std::string(name))));
  }
  template <class Owner>
  quill::util::logging::KLogger loggerFor() const {
    return logger(quill::util::logging::SimpleClassName<Owner>());
  }
};

// Registers the daemon's factory in the service registry; call before library code first logs.
void registerDaemonTendrilLogger();

}  // namespace app::logger
