#pragma once
// What the back-end tests share: captured log records with a search over their whole text (causes
// included), a temporary directory, and a back end over a map that counts its calls.

#include "applib/logger/recording_logger.h"
#include "daemon/entities/backends/backend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

namespace app::keychain::testing {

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

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("keychain-test-" + std::to_string(rd()) + std::to_string(::getpid()));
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

class MapBackend final : public KeychainBackend {
 public:
  MapBackend(std::string name, bool available = true) : name_(std::move(name)), available_(available) {}
  std::string getName() const override { return name_; }
  std::optional<std::string> getPassword(const std::string& service, const std::string& account) override {
    ++reads;
    const auto found = entries.find({service, account});
    return found == entries.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  bool isAvailable() override {
    ++availabilityChecks;
    return available_;
  }
  void setPassword(const std::string& service, const std::string& account, const std::string& password) override {
    writes.push_back(password);
    if (password.empty()) {
      entries.erase({service, account});
    } else {
      entries[{service, account}] = password;
    }
  }
  std::map<std::pair<std::string, std::string>, std::string> entries;
  std::vector<std::string> writes;
  int reads = 0;
  int availabilityChecks = 0;

 private:
  std::string name_;
  bool available_;
};

}  // namespace app::keychain::testing
