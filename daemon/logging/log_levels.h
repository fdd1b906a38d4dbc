#pragma once
// The logger levels of the process: hierarchical names ("a.b" governs "a.b.c" unless that one has its own
// level), the root "ROOT" always set. Read on every record, replaced at run time by the system area.

#include "applib/logger/logger.h"

#include <map>
#include <shared_mutex>
#include <string>

namespace app::daemon::logging {

inline constexpr std::string_view kRootLogger = "ROOT";

class LogLevels {
 public:
  static LogLevels& instance();

  // Every explicit level dropped; the root at `root`.
  void reset(app::logger::Level root);
  app::logger::Level effective(std::string_view name) const;
  std::map<std::string, app::logger::Level> explicitLevels() const;
  // None clears a logger's level; the root cleared falls back to INFO.
  void set(const std::string& name, std::optional<app::logger::Level> level);

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, app::logger::Level, std::less<>> levels_{{std::string(kRootLogger), app::logger::Level::INFO}};
};

// The run-time level service of the system area.
class LoggerService {
 public:
  virtual ~LoggerService() = default;
  virtual std::map<std::string, app::logger::Level> getLevels() = 0;
  // The given map replaces every explicit level; loggers left out inherit again, the root goes to INFO.
  virtual void setLevels(const std::map<std::string, app::logger::Level>& levels) = 0;
};

class LogLevelsService final : public LoggerService {
 public:
  static const std::shared_ptr<LogLevelsService>& instance();
  std::map<std::string, app::logger::Level> getLevels() override;
  void setLevels(const std::map<std::string, app::logger::Level>& levels) override;
};

}  // namespace app::daemon::logging
