#pragma once
// The macOS keychain: generic-password items of the Security framework, found by service and account.
// A non-zero status is logged and never raised: a failed find reads as none, a failed save or delete
// leaves the keychain as it was. The framework's calls sit behind MacOsKeychainLibrary; the native
// binding is compiled on macOS only.

#include "daemon/entities/backends/backend.h"

#include <cstdint>
#include <memory>

namespace app::keychain {

inline constexpr int32_t kErrSecUnimplemented = -4;
inline constexpr int32_t kErrSecItemNotFound = -25300;
inline constexpr uint32_t kAccountAttributeTag = 0x61636374;  // 'acct'

class MacOsKeychainLibrary {
 public:
  using Item = std::shared_ptr<void>;  // released when the last holder lets go
  virtual ~MacOsKeychainLibrary() = default;
  // SecKeychainFindGenericPassword; the password only when asked for.
  virtual int32_t findGenericPassword(const std::string& service, const std::string& account, std::optional<std::string>* password,
                                      Item* item) = 0;
  virtual int32_t addGenericPassword(const std::string& service, const std::string& account, const std::string& password) = 0;
  // SecKeychainItemModifyContent with one attribute of the tag and the new data.
  virtual int32_t itemModifyContent(const Item& item, uint32_t tag, const std::string& attribute, const std::string& data) = 0;
  virtual int32_t itemDelete(const Item& item) = 0;
  // The framework loaded by name (macOS only); fails when it cannot be.
  static std::shared_ptr<MacOsKeychainLibrary> load();
};

class MacosKeychainBackend final : public KeychainBackend {
 public:
  // Loads the framework; without it every call answers the status -4 ("Failed to load Security Framework").
  explicit MacosKeychainBackend(bool onMacos);
  MacosKeychainBackend(std::shared_ptr<MacOsKeychainLibrary> library, bool onMacos);

  std::string getName() const override { return kMacosSystem; }
  std::optional<std::string> getPassword(const std::string& service, const std::string& account) override;
  bool isAvailable() override { return onMacos_; }
  // The empty password deletes the item, when there is one.
  void setPassword(const std::string& service, const std::string& account, const std::string& password) override;

  // Logs "<operation>: <status>" at error for a non-zero status other than a missing item; gives it back.
  static int32_t checkForError(const std::string& operation, int32_t status);

 private:
  std::shared_ptr<MacOsKeychainLibrary> library_;
  bool onMacos_;
};

// The stand-in for a framework that cannot be loaded: every call answers -4.
std::shared_ptr<MacOsKeychainLibrary> unimplementedKeychainLibrary();

}  // namespace app::keychain
