// The Security framework's generic-password calls for the macOS keychain back end; built on macOS only.
#include "daemon/entities/backends/macos_backend.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

namespace app::keychain {

namespace {

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"

UInt32 length(const std::string& text) { return static_cast<UInt32>(text.size()); }

class SecurityFramework final : public MacOsKeychainLibrary {
 public:
  int32_t findGenericPassword(const std::string& service, const std::string& account, std::optional<std::string>* password,
                              Item* item) override {
    UInt32 size = 0;
    void* data = nullptr;
    SecKeychainItemRef found = nullptr;
    const OSStatus status = SecKeychainFindGenericPassword(nullptr, length(service), service.data(), length(account), account.data(),
                                                           password ? &size : nullptr, password ? &data : nullptr, &found);
    if (status == errSecSuccess) {
      if (password) *password = std::string(static_cast<const char*>(data), size);
      if (found) *item = Item(found, [](void* ref) { CFRelease(static_cast<CFTypeRef>(ref)); });
    }
    if (data) SecKeychainItemFreeContent(nullptr, data);
    return status;
  }
  int32_t addGenericPassword(const std::string& service, const std::string& account, const std::string& password) override {
    return SecKeychainAddGenericPassword(nullptr, length(service), service.data(), length(account), account.data(), length(password),
                                         password.data(), nullptr);
  }
  int32_t itemModifyContent(const Item& item, uint32_t tag, const std::string& attribute, const std::string& data) override {
    SecKeychainAttribute changed{tag, length(attribute), const_cast<char*>(attribute.data())};
    SecKeychainAttributeList list{1, &changed};
    return SecKeychainItemModifyContent(static_cast<SecKeychainItemRef>(item.get()), &list, length(data), data.data());
  }
  int32_t itemDelete(const Item& item) override { return SecKeychainItemDelete(static_cast<SecKeychainItemRef>(item.get())); }
};

#pragma clang diagnostic pop

}  // namespace

std::shared_ptr<MacOsKeychainLibrary> MacOsKeychainLibrary::load() { return std::make_shared<SecurityFramework>(); }

}  // namespace app::keychain
