#pragma once
// What the back-end tests share: captured log records with a search over their whole text (causes
// included), a temporary directory, and a back end over a map that counts its calls.

#include "daemon/entities/backends/backend.h"
#include "daemon/entities/testsupport/entities_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

namespace app::keychain::testing {

using app::entities::testing::CapturedLog;
using app::entities::testing::TempDir;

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
