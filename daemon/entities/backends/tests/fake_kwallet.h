#pragma once
// A small org.kde.KWallet service for the tests, on the session bus the environment names: one
// network wallet whose folders hold password entries, and a count of the calls it answered.

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace app::keychain::testing {

class FakeKWallet {
 public:
  FakeKWallet(const std::string& busName, const std::string& objectPath)
      : connection_(sdbus::createSessionBusConnection(busName)), object_(sdbus::createObject(*connection_, objectPath)) {
    const char* i = "org.kde.KWallet";
    object_->registerMethod("isEnabled").onInterface(i).implementedAs([this] { return count(true); });
    object_->registerMethod("networkWallet").onInterface(i).implementedAs([this] { return count(std::string("kdewallet")); });
    object_->registerMethod("open").onInterface(i).implementedAs(
        [this](const std::string& wallet, int64_t, const std::string&) { return count(wallet == "kdewallet" ? 7 : -1); });
    object_->registerMethod("hasFolder").onInterface(i).implementedAs([this](int32_t, const std::string& folder, const std::string&) {
      std::lock_guard lock(mutex_);
      return count(folders.contains(folder));
    });
    object_->registerMethod("createFolder").onInterface(i).implementedAs([this](int32_t, const std::string& folder, const std::string&) {
      std::lock_guard lock(mutex_);
      folders[folder];
      return count(true);
    });
    object_->registerMethod("hasEntry").onInterface(i).implementedAs(
        [this](int32_t, const std::string& folder, const std::string& key, const std::string&) {
          std::lock_guard lock(mutex_);
          const auto f = folders.find(folder);
          return count(f != folders.end() && f->second.contains(key));
        });
    object_->registerMethod("readPassword").onInterface(i).implementedAs(
        [this](int32_t, const std::string& folder, const std::string& key, const std::string&) {
          std::lock_guard lock(mutex_);
          const auto f = folders.find(folder);
          if (f == folders.end() || !f->second.contains(key)) return count(std::string());
          return count(f->second.at(key));
        });
    object_->registerMethod("writePassword").onInterface(i).implementedAs(
        [this](int32_t, const std::string& folder, const std::string& key, const std::string& value, const std::string&) {
          std::lock_guard lock(mutex_);
          const auto f = folders.find(folder);
          if (f == folders.end()) return count(-1);  // the folder must exist first
          f->second[key] = value;
          return count(0);
        });
    object_->registerMethod("removeEntry").onInterface(i).implementedAs(
        [this](int32_t, const std::string& folder, const std::string& key, const std::string&) {
          std::lock_guard lock(mutex_);
          folders[folder].erase(key);
          return count(0);
        });
    object_->finishRegistration();
    connection_->enterEventLoopAsync();
  }
  ~FakeKWallet() { connection_->leaveEventLoop(); }

  std::map<std::string, std::map<std::string, std::string>> snapshot() {
    std::lock_guard lock(mutex_);
    return folders;
  }
  std::atomic<int> calls{0};

 private:
  template <class T>
  T count(T value) {
    ++calls;
    return value;
  }
  std::mutex mutex_;
  std::map<std::string, std::map<std::string, std::string>> folders;
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
};

}  // namespace app::keychain::testing
