#pragma once
// What the tests of the domain entities and the secret store share: a temporary directory, and the
// log records of the application logger kept while a test runs, with a search over their whole text.

#include "applib/logger/recording_logger.h"

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace app::entities::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("entities-test-" + std::to_string(rd()) + std::to_string(::getpid()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code code;
    std::filesystem::remove_all(path_, code);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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
