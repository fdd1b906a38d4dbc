#include "applib/os/platform/in_memory_windows.h"

namespace app::os::platform {

InMemoryWindows::KeyId InMemoryWindows::keyId(RegKey root, const std::string& subKey) {
  std::string lowered = subKey;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return {root, lowered};
}

bool InMemoryWindows::writeDenied(const KeyId& id) const {
  for (const auto& prefix : deniedPrefixes_) {
    if (prefix.first == id.first && id.second.starts_with(prefix.second)) return true;
  }
  return false;
}

int32_t InMemoryWindows::regOpenKeyEx(RegKey root, const std::string& subKey, uint32_t access, RegKey* opened) {
  std::lock_guard lock(mutex_);
  accessLog_.push_back(access);
  const auto id = keyId(root, subKey);
  if (!keys_.contains(id)) return kErrorFileNotFound;
  const bool writable = (access & kKeyWrite & ~kKeyRead) != 0;
  if (writable && writeDenied(id)) return kErrorAccessDenied;
  *opened = nextHandle_++;
  handles_[*opened] = Handle{id, writable};
  return kErrorSuccess;
}

int32_t InMemoryWindows::regCreateKeyEx(RegKey root, const std::string& subKey, uint32_t, uint32_t access,
                                        RegKey* opened) {
  std::lock_guard lock(mutex_);
  accessLog_.push_back(access);
  const auto id = keyId(root, subKey);
  if (writeDenied(id)) return kErrorAccessDenied;
  keys_[id];
  *opened = nextHandle_++;
  handles_[*opened] = Handle{id, (access & kKeyWrite & ~kKeyRead) != 0};
  return kErrorSuccess;
}

int32_t InMemoryWindows::regSetValueEx(RegKey key, const std::string& valueName, uint32_t type,
                                       const std::vector<uint8_t>& data) {
  std::lock_guard lock(mutex_);
  auto handle = handles_.find(key);
  if (handle == handles_.end()) return kErrorInvalidHandle;
  if (!handle->second.writable) return kErrorAccessDenied;
  keys_[handle->second.key].values[keyId(0, valueName).second] = RegValueData{type, data};
  return kErrorSuccess;
}

int32_t InMemoryWindows::regGetValue(RegKey key, const std::string& valueName, uint32_t, RegValueData* value) {
  std::lock_guard lock(mutex_);
  auto handle = handles_.find(key);
  if (handle == handles_.end()) return kErrorInvalidHandle;
  const auto& values = keys_[handle->second.key].values;
  auto found = values.find(keyId(0, valueName).second);
  if (found == values.end()) return kErrorFileNotFound;
  *value = found->second;
  return kErrorSuccess;
}

int32_t InMemoryWindows::regCloseKey(RegKey key) {
  std::lock_guard lock(mutex_);
  return handles_.erase(key) ? kErrorSuccess : kErrorInvalidHandle;
}

std::string InMemoryWindows::errorMessage(int32_t code) const {
  switch (code) {
    case kErrorFileNotFound: return "The system cannot find the file specified.";
    case kErrorAccessDenied: return "Access is denied.";
    case kErrorInvalidHandle: return "The handle is invalid.";
    default: return "Error " + std::to_string(code);
  }
}

void InMemoryWindows::putValue(RegKey root, const std::string& subKey, const std::string& valueName,
                               RegValueData value) {
  std::lock_guard lock(mutex_);
  keys_[keyId(root, subKey)].values[keyId(0, valueName).second] = std::move(value);
}

void InMemoryWindows::putString(RegKey root, const std::string& subKey, const std::string& valueName,
                                const std::string& text) {
  putValue(root, subKey, valueName, RegValueData{kRegSz, toUtf16Bytes(text)});
}

void InMemoryWindows::putDword(RegKey root, const std::string& subKey, const std::string& valueName,
                               uint32_t number) {
  putValue(root, subKey, valueName,
           RegValueData{kRegDword, {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                                    static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)}});
}

void InMemoryWindows::denyWrites(RegKey root, const std::string& subKeyPrefix) {
  std::lock_guard lock(mutex_);
  deniedPrefixes_.insert(keyId(root, subKeyPrefix));
}

std::optional<RegValueData> InMemoryWindows::value(RegKey root, const std::string& subKey,
                                                   const std::string& valueName) const {
  std::lock_guard lock(mutex_);
  auto key = keys_.find(keyId(root, subKey));
  if (key == keys_.end()) return std::nullopt;
  auto found = key->second.values.find(keyId(0, valueName).second);
  if (found == key->second.values.end()) return std::nullopt;
  return found->second;
}

size_t InMemoryWindows::openHandles() const {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

std::vector<uint32_t> InMemoryWindows::accessLog() const {
  std::lock_guard lock(mutex_);
  return accessLog_;
}

}  // namespace app::os::platform
