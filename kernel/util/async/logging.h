#pragma once
// The logger facade of the base library. Library code logs through KLogger objects obtained from
// KLoggers, which binds on first use to the KLoggerFactory that the application registered in the
// ServiceRegistry. Without a registered factory there is no logger: obtaining one fails (and a later
// registration is still taken).
//
//   static const KLogger& Log() { static const KLogger log = KLoggers::LoggerFor<Transactor>(); return log; }
//   Log().Debug([&] { return fmt::format("applied {}", n); });

#include "kernel/base/record.h"

#include <concepts>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace quill::util::logging {

class BaseLogger {
 public:
  virtual ~BaseLogger() = default;
  virtual bool IsTraceEnabled() const = 0;
  virtual bool IsDebugEnabled() const = 0;
  virtual bool IsInfoEnabled() const = 0;
  virtual bool IsWarnEnabled() const = 0;
  virtual bool IsErrorEnabled() const = 0;
  virtual void Trace(std::string_view message, std::exception_ptr failure = nullptr) const = 0;
  virtual void Debug(std::string_view message, std::exception_ptr failure = nullptr) const = 0;
  virtual void Info(std::string_view message, std::exception_ptr failure = nullptr) const = 0;
  virtual void Warn(std::string_view message, std::exception_ptr failure = nullptr) const = 0;
  virtual void Error(std::string_view message, std::exception_ptr failure = nullptr) const = 0;
};

// Forwards to a BaseLogger. The overloads taking a function build the message only when the level
// is enabled.
class KLogger final : public BaseLogger {
 public:
  explicit KLogger(std::shared_ptr<BaseLogger> base) : base_(std::move(base)) {}
  const std::shared_ptr<BaseLogger>& base() const { return base_; }

  bool IsTraceEnabled() const override { return base_->IsTraceEnabled(); }
  bool IsDebugEnabled() const override { return base_->IsDebugEnabled(); }
  bool IsInfoEnabled() const override { return base_->IsInfoEnabled(); }
  bool IsWarnEnabled() const override { return base_->IsWarnEnabled(); }
  bool IsErrorEnabled() const override { return base_->IsErrorEnabled(); }
  void Trace(std::string_view message, std::exception_ptr failure = nullptr) const override { base_->Trace(message, failure); }
  void Debug(std::string_view message, std::exception_ptr failure = nullptr) const override { base_->Debug(message, failure); }
  void Info(std::string_view message, std::exception_ptr failure = nullptr) const override { base_->Info(message, failure); }
  void Warn(std::string_view message, std::exception_ptr failure = nullptr) const override { base_->Warn(message, failure); }
  void Error(std::string_view message, std::exception_ptr failure = nullptr) const override { base_->Error(message, failure); }

  template <std::invocable F>
  void Trace(F&& message, std::exception_ptr failure = nullptr) const {
    if (base_->IsTraceEnabled()) base_->Trace(std::string(message()), failure);
  }
  template <std::invocable F>
  void Debug(F&& message, std::exception_ptr failure = nullptr) const {
    if (base_->IsDebugEnabled()) base_->Debug(std::string(message()), failure);
  }
  template <std::invocable F>
  void Info(F&& message, std::exception_ptr failure = nullptr) const {
    if (base_->IsInfoEnabled()) base_->Info(std::string(message()), failure);
  }
  template <std::invocable F>
  void Warn(F&& message, std::exception_ptr failure = nullptr) const {
    if (base_->IsWarnEnabled()) base_->Warn(std::string(message()), failure);
  }
  template <std::invocable F>
  void Error(F&& message, std::exception_ptr failure = nullptr) const {
    if (base_->IsErrorEnabled()) base_->Error(std::string(message()), failure);
  }

 private:
  std::shared_ptr<BaseLogger> base_;
};

class KLoggerFactory {
 public:
  virtual ~KLoggerFactory() = default;
  // The logger for the code of a class, given its simple name ("<unnamed>" for a class without one).
  virtual KLogger Logger(std::string_view owner_class) = 0;
};

// Loggers that write nothing and report every level disabled (benchmarks, quiet tools).
class SilentLoggerFactory final : public KLoggerFactory {
 public:
  KLogger Logger(std::string_view) override { return KLogger(std::make_shared<Silent>()); }

 private:
  class Silent final : public BaseLogger {
   public:
    bool IsTraceEnabled() const override { return false; }
    bool IsDebugEnabled() const override { return false; }
    bool IsInfoEnabled() const override { return false; }
    bool IsWarnEnabled() const override { return false; }
    bool IsErrorEnabled() const override { return false; }
    void Trace(std::string_view, std::exception_ptr) const override {}
    void Debug(std::string_view, std::exception_ptr) const override {}
    void Info(std::string_view, std::exception_ptr) const override {}
    void Warn(std::string_view, std::exception_ptr) const override {}
    void Error(std::string_view, std::exception_ptr) const override {}
  };
};

// The simple (unqualified) name of a class, as loggers are named.
template <class Owner>
std::string SimpleClassName() {
  const std::string_view name = quill::records::detail::RecordName<Owner>();
  if (name.empty() || name.find("<lambda") != std::string_view::npos || name.find("{anonymous}") == 0) {
    return "<unnamed>";
  }
  return std::string(name);
}

class KLoggers {
 public:
  // The factory in force: the first registered KLoggerFactory, bound on first use for the life of
  // the process. NoSuchElementException while none is registered.
  static std::shared_ptr<KLoggerFactory> Factory();
  // A logger from the factory in force; fails like Factory when there is none.
  static KLogger Logger(std::string_view owner_class);
  template <class Owner>
  static KLogger LoggerFor() {
    return Logger(SimpleClassName<Owner>());
  }
};

}  // namespace quill::util::logging
