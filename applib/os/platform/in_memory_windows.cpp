#include "applib/os/platform/in_memory_windows.h"

namespace app::os::platform {

std::vector<uint8_t> toUtf16Bytes(const std::string& utf8) {
  std::vector<uint8_t> out;
  auto unit = [&out](uint32_t u) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  for (size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0xF0 && i + 3 < utf8.size()) {
      cp = ((c & 0x07u) << 18) | ((utf8[i + 1] & 0x3Fu) << 12) | ((utf8[i + 2] & 0x3Fu) << 6) | (utf8[i + 3] & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < utf8.size()) {
      cp = ((c & 0x0Fu) << 12) | ((utf8[i + 1] & 0x3Fu) << 6) | (utf8[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < utf8.size()) {
      cp = ((c & 0x1Fu) << 6) | (utf8[i + 1] & 0x3Fu);
      len = 2;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
    i += len;
  }
  unit(0);
  return out;
}

std::string fromUtf16Bytes(const std::vector<uint8_t>& bytes) {
  std::string out;
  auto put = [&out](uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint32_t u = bytes[i] | (bytes[i + 1] << 8);
    if (u == 0 && i + 2 >= bytes.size()) break;
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
      const uint32_t low = bytes[i + 2] | (bytes[i + 3] << 8);
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    put(u);
  }
  return out;
}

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
