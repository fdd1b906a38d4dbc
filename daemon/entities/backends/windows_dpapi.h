#pragma once
// The DPAPI-protected key store of Windows: every secret protected for the current user (with a fixed
// entropy text, a setting) and kept as base64 in "keystore.json" in the data directory, read once at
// construction into a cache that serves reads; each change rewrites the whole file, owner-only,
// through "keystore.json.tmp". CryptProtectData and CryptUnprotectData sit behind DataProtection.
// A file that cannot be read or decoded at construction is never written over: it is moved aside
// ("keystore.json.<UTC time>.bad", logged at error) and a new store starts beside it. When it cannot be
// moved either (another process holds it), each write first reads it again, keeping its entries under
// the changes made since, or moves it aside; a write that can do neither fails.

#include "daemon/entities/backends/backend.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace app::keychain {

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // Both fail with an error of the system; unprotecting another user's or another entropy's blob fails.
  virtual std::vector<uint8_t> protect(const std::vector<uint8_t>& data, const std::vector<uint8_t>& entropy) = 0;
  virtual std::vector<uint8_t> unprotect(const std::vector<uint8_t>& blob, const std::vector<uint8_t>& entropy) = 0;
  // The binding of this system (Windows only).
  static std::shared_ptr<DataProtection> native();
};

struct DpapiSettings {
  // It must never change once key stores exist: a value protected with one entropy reads only with it.
  std::string entropy = "6f1c2b9e-4d37-4a58-9b0e-7c2d5e8a1f43";
};

struct Base64Funcs {
  static std::string encode(const std::vector<uint8_t>& bytes);
  // Fails with IllegalArgumentException for text that is not standard padded base64.
  static std::vector<uint8_t> decode(const std::string& text);
};

class WindowsDpapiBackend final : public KeychainBackend {
 public:
  WindowsDpapiBackend(const std::filesystem::path& dataDirectory, std::shared_ptr<DataProtection> protection, DpapiSettings settings = {});

  std::string getName() const override { return kWindowsDpapi; }
  // From the cache; a text that does not unprotect fails.
  std::optional<std::string> getPassword(const std::string& service, const std::string& account) override;
  bool isAvailable() override { return true; }
  // The empty password removes the pair; either way the file is rewritten. Failures reach the caller.
  void setPassword(const std::string& service, const std::string& account, const std::string& password) override;

  const std::filesystem::path& storeFile() const { return storeFile_; }

 private:
  using Entries = std::map<std::pair<std::string, std::string>, std::string>;
  struct Reading {
    std::optional<Entries> entries;  // none: no file
    bool failed = false;             // the file is there but could not be read or decoded
  };
  Reading readStore() const;
  // True once the unread file is no longer at storeFile_: moved aside, or gone.
  bool setUnreadStoreAside() const;
  // Makes the unread file safe to write over; fails when it is neither readable nor movable.
  void settleUnreadStore();
  void writeStore();
  std::vector<uint8_t> entropy() const { return std::vector<uint8_t>(settings_.entropy.begin(), settings_.entropy.end()); }

  std::filesystem::path dataDirectory_;
  std::filesystem::path storeFile_;
  std::shared_ptr<DataProtection> protection_;
  DpapiSettings settings_;
  std::mutex cacheMutex_;
  Entries cache_;
  // While the file found at construction is still unread and in place: every change since, a removal
  // as none, to be laid over its entries once it reads.
  bool unread_ = false;
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> changesSinceStart_;
  std::mutex storeMutex_;
};

}  // namespace app::keychain
