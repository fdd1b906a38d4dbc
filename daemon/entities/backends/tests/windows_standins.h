#pragma once
// In-memory stand-ins of the Windows stores with their real limits and error codes: a Credential
// Manager that refuses blobs over 2,560 bytes and reports ERROR_NOT_FOUND (1168), and a data
// protection that binds a blob to its user and entropy.

#include "daemon/entities/backends/windows_credentials.h"
#include "daemon/entities/backends/windows_dpapi.h"
#include "kernel/base/errors.h"

#include <map>

namespace app::keychain::testing {

class InMemoryCredentialManager final : public CredAdvapi32 {
 public:
  static constexpr uint32_t kErrorInvalidParameter = 87;
  bool credWrite(const CredentialRecord& credential) override {
    ++writes;
    if (refuseWrites || (credential.blob && credential.blob->size() > kMaxCredentialBlobSize)) {
      error_ = refuseWrites ? 5 : kErrorInvalidParameter;
      return false;
    }
    entries[credential.targetName] = credential;
    return true;
  }
  std::optional<CredentialRecord> credRead(const std::string& target) override {
    const auto found = entries.find(target);
    if (found == entries.end()) {
      error_ = kErrorNotFound;
      return std::nullopt;
    }
    return found->second;
  }
  bool credDelete(const std::string& target) override {
    if (entries.erase(target) == 0) {
      error_ = kErrorNotFound;
      return false;
    }
    return true;
  }
  uint32_t lastError() override { return error_; }
  std::string errorText(uint32_t code) override {
    if (code == kErrorNotFound) return "Element not found.";
    if (code == 5) return "Access is denied.";
    return "The parameter is incorrect.";
  }
  std::map<std::string, CredentialRecord> entries;
  bool refuseWrites = false;
  int writes = 0;

 private:
  uint32_t error_ = 0;
};

class InMemoryDataProtection final : public DataProtection {
 public:
  explicit InMemoryDataProtection(std::string user) : user_(std::move(user)) {}
  std::vector<uint8_t> protect(const std::vector<uint8_t>& data, const std::vector<uint8_t>& entropy) override {
    const std::string owner = tag(entropy);
    std::vector<uint8_t> blob(owner.begin(), owner.end());
    blob.push_back(0);
    for (size_t i = 0; i < data.size(); ++i) blob.push_back(data[i] ^ static_cast<uint8_t>(0x5A + i));
    return blob;
  }
  std::vector<uint8_t> unprotect(const std::vector<uint8_t>& blob, const std::vector<uint8_t>& entropy) override {
    const std::string expected = tag(entropy);
    if (blob.size() <= expected.size() || std::string(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(expected.size())) != expected) {
      throw quill::util::IllegalStateException("CryptUnprotectData failed: 13: The data is invalid.");
    }
    std::vector<uint8_t> data;
    for (size_t i = expected.size() + 1; i < blob.size(); ++i) data.push_back(blob[i] ^ static_cast<uint8_t>(0x5A + (i - expected.size() - 1)));
    return data;
  }

 private:
  std::string tag(const std::vector<uint8_t>& entropy) const { return user_ + "|" + std::string(entropy.begin(), entropy.end()); }
  std::string user_;
};

}  // namespace app::keychain::testing
