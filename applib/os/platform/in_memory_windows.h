#pragma once
// An in-memory registry and code page with the Win32 error behaviour, for systems other than Windows
// and for tests: keys are case-insensitive, opening a missing key or reading a missing value gives
// ERROR_FILE_NOT_FOUND, and key paths can be made read-only to see ERROR_ACCESS_DENIED.

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "applib/os/platform/windows_api.h"

namespace app::os::platform {

class InMemoryWindows final : public WindowsApi {
 public:
  explicit InMemoryWindows(uint32_t codePage = 65001) : codePage_(codePage) {}

  int32_t regOpenKeyEx(RegKey root, const std::string& subKey, uint32_t access, RegKey* opened) override;
  int32_t regCreateKeyEx(RegKey root, const std::string& subKey, uint32_t options, uint32_t access,
                         RegKey* opened) override;
  int32_t regSetValueEx(RegKey key, const std::string& valueName, uint32_t type,
                        const std::vector<uint8_t>& data) override;
  int32_t regGetValue(RegKey key, const std::string& valueName, uint32_t flags, RegValueData* value) override;
  int32_t regCloseKey(RegKey key) override;
  std::string errorMessage(int32_t code) const override;
  uint32_t getACP() const override { return codePage_; }

  // Test set-up and inspection.
  void setCodePage(uint32_t codePage) { codePage_ = codePage; }
  void putValue(RegKey root, const std::string& subKey, const std::string& valueName, RegValueData value);
  void putString(RegKey root, const std::string& subKey, const std::string& valueName, const std::string& text);
  void putDword(RegKey root, const std::string& subKey, const std::string& valueName, uint32_t number);
  // Creating or opening for writing anything at or below the path is refused.
  void denyWrites(RegKey root, const std::string& subKeyPrefix);
  std::optional<RegValueData> value(RegKey root, const std::string& subKey, const std::string& valueName) const;
  size_t openHandles() const;
  // The access masks of every open and create call, in order.
  std::vector<uint32_t> accessLog() const;

 private:
  using KeyId = std::pair<RegKey, std::string>;  // root, lower-cased path
  struct Key {
    std::map<std::string, RegValueData> values;  // by lower-cased value name
  };
  static KeyId keyId(RegKey root, const std::string& subKey);
  bool writeDenied(const KeyId& id) const;

  mutable std::mutex mutex_;
  uint32_t codePage_;
  std::map<KeyId, Key> keys_;
  std::set<KeyId> deniedPrefixes_;
  struct Handle {
    KeyId key;
    bool writable;
  };
  std::map<RegKey, Handle> handles_;
  RegKey nextHandle_ = 0x1000;
  std::vector<uint32_t> accessLog_;
};

}  // namespace app::os::platform
