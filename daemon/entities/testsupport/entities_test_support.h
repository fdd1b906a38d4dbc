#pragma once
// What the tests of the domain entities and the secret store share: a temporary directory, and the
// log records of the application logger kept while a test runs, with a search over their whole text.

#include "applib/logger/recording_logger.h"
#include "daemon/core/shared/tests/temp_dir.h"

#include <filesystem>
#include <string>
#include <vector>

namespace app::entities::testing {

using app::daemon::testing::TempDir;

struct CapturedLog {
  std::shared_ptr<app::logger::RecordingLogger> sink = std::make_shared<app::logger::RecordingLogger>();
  app::logger::DelegateHandle handle = app::logger::Companion::instance()->setGlobalDelegate(sink);

  std::vector<std::string> messages(app::logger::Level level) { return sink->messages(level); }
  // Every record as the daemon's line layout writes it, failures and their causes included.
  std::string allText() {
    std::lock_guard lock(sink->mutex);
    std::string out;
    for (const auto& record : sink->records) out += app::logger::formatLine(record) + "\n";
    return out;
  }
  const app::logger::LogMessage* find(const std::string& message) {
    std::lock_guard lock(sink->mutex);
    for (const auto& record : sink->records) {
      if (record.message == message) return &record;
    }
    return nullptr;
  }
};

}  // namespace app::entities::testing
