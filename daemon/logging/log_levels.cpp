#include "daemon/logging/log_levels.h"

#include <mutex>

namespace app::daemon::logging {

using app::logger::Level;

LogLevels& LogLevels::instance() {
  static LogLevels levels;
  return levels;
}

void LogLevels::reset(Level root) {
  std::unique_lock lock(mutex_);
  levels_.clear();
  levels_.emplace(std::string(kRootLogger), root);
}

Level LogLevels::effective(std::string_view name) const {
  std::shared_lock lock(mutex_);
  while (true) {
    if (const auto found = levels_.find(name); found != levels_.end()) return found->second;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) break;
    name = name.substr(0, dot);
  }
  return levels_.find(kRootLogger)->second;
}

std::map<std::string, Level> LogLevels::explicitLevels() const {
  std::shared_lock lock(mutex_);
  return {levels_.begin(), levels_.end()};
}

void LogLevels::set(const std::string& name, std::optional<Level> level) {
  std::unique_lock lock(mutex_);
  if (name == kRootLogger) {
    levels_[name] = level.value_or(Level::INFO);
  } else if (level) {
    levels_[name] = *level;
  } else {
    levels_.erase(name);
  }
}

const std::shared_ptr<LogLevelsService>& LogLevelsService::instance() {
  static const auto service = std::make_shared<LogLevelsService>();
  return service;
}

std::map<std::string, Level> LogLevelsService::getLevels() { return LogLevels::instance().explicitLevels(); }

void LogLevelsService::setLevels(const std::map<std::string, Level>& levels) {
  auto& store = LogLevels::instance();
  for (const auto& [name, level] : store.explicitLevels()) {
    if (!levels.contains(name)) store.set(name, std::nullopt);
  }
  for (const auto& [name, level] : levels) store.set(name, level);
}

}  // namespace app::daemon::logging
