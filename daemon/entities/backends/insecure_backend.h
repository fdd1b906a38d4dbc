#pragma once
// The last-resort store on Linux: one file, ".securestorage" in the data directory, holding the
// compact JSON {service: {account: secret}} encrypted with AES-256-CBC (zero IV, PKCS #5 padding)
// under a key derived from the user's login name (PBKDF2-HMAC-SHA256, 65,536 rounds, a fixed salt).
// It protects against casual reading only. The file is owner-only; one that cannot be decrypted is
// moved aside, never overwritten, and a store that has no file yet is simply empty.

#include "daemon/entities/backends/backend.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

namespace app::keychain {

struct InsecureStoreSettings {
  // A file written with another salt cannot be read.
  std::array<uint8_t, 16> salt = {0x56, 0x65, 0x6c, 0x6d, 0x6f, 0x72, 0x61, 0x2d, 0x73, 0x65, 0x63, 0x75, 0x72, 0x65, 0x21, 0x07};
  // The pass-phrase when the system reports no user name.
  std::string fallbackUserName = "velmora-user";
  // The login name of the account the daemon runs as, or none.
  std::function<std::optional<std::string>()> userName = systemUserName;

  static std::optional<std::string> systemUserName();
};

class InsecureKeychainBackend final : public KeychainBackend {
 public:
  explicit InsecureKeychainBackend(const std::filesystem::path& dataDirectory, InsecureStoreSettings settings = {});

  std::string getName() const override { return kLinuxFallback; }
  // None for a missing entry and for any failure (logged).
  std::optional<std::string> getPassword(const std::string& service, const std::string& account) override;
  bool isAvailable() override { return true; }
  // Stores the empty password like any other (the store has no removal); failures are logged.
  void setPassword(const std::string& service, const std::string& account, const std::string& password) override;

  const std::filesystem::path& secureSettingsFile() const { return file_; }

  // The PBKDF2 password made of the pass-phrase bytes: each byte read as signed widens to a 16-bit
  // character, which is then encoded as UTF-8 (bytes from 0x80 become three bytes).
  static std::string widenedPassphrase(std::string_view passphrase);
  // The store's JSON text encrypted with `key`, and back.
  static std::string encrypt(std::string_view plaintext, const std::array<uint8_t, 32>& key);
  static std::string decrypt(std::string_view ciphertext, const std::array<uint8_t, 32>& key);
  std::array<uint8_t, 32> deriveKey() const;

 private:
  nlohmann::ordered_json load() const;
  void save(const nlohmann::ordered_json& store) const;

  std::filesystem::path file_;
  InsecureStoreSettings settings_;
};

}  // namespace app::keychain
