#pragma once
// The interface of the operating-system keychain back ends, the stand-in for one whose library cannot
// be loaded, and the composition of a primary store with a store that is only read when the primary
// has nothing.

#include <memory>
#include <optional>
#include <string>

namespace app::keychain {

// Back-end names, as getName gives them.
inline constexpr const char* kWindowsSystem = "windows-system";
inline constexpr const char* kWindowsDpapi = "windows-dpapi";
inline constexpr const char* kMacosSystem = "macos-system";
inline constexpr const char* kLinuxLibsecret = "linux-libsecret";
inline constexpr const char* kLinuxKWallet = "linux-kwallet";
inline constexpr const char* kLinuxFallback = "linux-fallback";

class KeychainBackend {
 public:
  virtual ~KeychainBackend() = default;
  virtual std::string getName() const = 0;
  // The stored secret of the pair, or none.
  virtual std::optional<std::string> getPassword(const std::string& service, const std::string& account) = 0;
  virtual bool isAvailable() = 0;
  // Stores the secret; the empty password asks to remove the entry.
  virtual void setPassword(const std::string& service, const std::string& account, const std::string& password) = 0;
};
using KeychainBackendPtr = std::shared_ptr<KeychainBackend>;

// Never available; every read and write fails with "The backend <name> is not available.".
class UnavailableBackend final : public KeychainBackend {
 public:
  explicit UnavailableBackend(std::string name) : name_(std::move(name)) {}
  std::string getName() const override { return name_; }
  std::optional<std::string> getPassword(const std::string& service, const std::string& account) override;
  bool isAvailable() override { return false; }
  void setPassword(const std::string& service, const std::string& account, const std::string& password) override;

 private:
  std::string name_;
};

// Reads the primary, and the fallback only when the primary has nothing; writes go to the primary, and
// a removal to both. Name and availability are the primary's; failures pass unchanged.
class KeychainBackendWithFallback final : public KeychainBackend {
 public:
  KeychainBackendWithFallback(KeychainBackendPtr primary, KeychainBackendPtr readFallback);
  std::string getName() const override { return primary_->getName(); }
  std::optional<std::string> getPassword(const std::string& service, const std::string& account) override;
  bool isAvailable() override { return primary_->isAvailable(); }
  void setPassword(const std::string& service, const std::string& account, const std::string& password) override;

 private:
  KeychainBackendPtr primary_;
  KeychainBackendPtr readFallback_;
};

}  // namespace app::keychain
