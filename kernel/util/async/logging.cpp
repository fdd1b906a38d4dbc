#include "kernel/util/async/logging.h"

#include "kernel/base/errors.h"
#include "kernel/util/async/service_registry.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <mutex>

namespace quill::util {

std::mutex& ServiceRegistry::mutex() {
  static std::mutex m;
  return m;
}

std::unordered_map<std::type_index, std::vector<std::shared_ptr<void>>>& ServiceRegistry::providers() {
  static auto* map = new std::unordered_map<std::type_index, std::vector<std::shared_ptr<void>>>();
  return *map;
}

}  // namespace quill::util

namespace quill::util::logging {

namespace {

class SpdlogFallbackLogger final : public BaseLogger {
 public:
  explicit SpdlogFallbackLogger(std::string owner) : owner_(std::move(owner)) {}
  bool IsTraceEnabled() const override { return Enabled(spdlog::level::trace); }
  bool IsDebugEnabled() const override { return Enabled(spdlog::level::debug); }
  bool IsInfoEnabled() const override { return Enabled(spdlog::level::info); }
  bool IsWarnEnabled() const override { return Enabled(spdlog::level::warn); }
  bool IsErrorEnabled() const override { return Enabled(spdlog::level::err); }
  void Trace(std::string_view m, std::exception_ptr f) const override { Write(spdlog::level::trace, m, f); }
  void Debug(std::string_view m, std::exception_ptr f) const override { Write(spdlog::level::debug, m, f); }
  void Info(std::string_view m, std::exception_ptr f) const override { Write(spdlog::level::info, m, f); }
  void Warn(std::string_view m, std::exception_ptr f) const override { Write(spdlog::level::warn, m, f); }
  void Error(std::string_view m, std::exception_ptr f) const override { Write(spdlog::level::err, m, f); }

 private:
  static bool Enabled(spdlog::level::level_enum level) { return spdlog::default_logger_raw()->should_log(level); }
  void Write(spdlog::level::level_enum level, std::string_view message, const std::exception_ptr& failure) const {
    if (failure) {
      spdlog::default_logger_raw()->log(level, "[{}] {}: {}", owner_, message, quill::util::MessageOf(failure));
    } else {
      spdlog::default_logger_raw()->log(level, "[{}] {}", owner_, message);
    }
  }
  std::string owner_;
};

std::atomic<KLoggerFactory*> bound_factory{nullptr};
std::mutex bind_mutex;

}  // namespace

std::shared_ptr<BaseLogger> MakeSpdlogFallbackLogger(std::string owner) {
  return std::make_shared<SpdlogFallbackLogger>(std::move(owner));
}

std::shared_ptr<KLoggerFactory> KLoggers::Factory() {
  static std::shared_ptr<KLoggerFactory> factory;  // guarded by bind_mutex until bound
  if (bound_factory.load(std::memory_order_acquire)) return factory;
  std::lock_guard lock(bind_mutex);
  if (!factory) {
    factory = ServiceRegistry::First<KLoggerFactory>();
    if (factory) bound_factory.store(factory.get(), std::memory_order_release);
  }
  return factory;
}

KLogger KLoggers::Logger(std::string_view owner_class) {
  if (auto factory = Factory()) return factory->Logger(owner_class);
  return KLogger(MakeSpdlogFallbackLogger(std::string(owner_class)));
}

}  // namespace quill::util::logging
