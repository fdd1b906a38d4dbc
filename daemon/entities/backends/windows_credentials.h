#pragma once
// The Windows Credential Manager back end: one generic credential per secret when its UTF-8 bytes fit
// the 2,560-byte limit, a gzip-compressed one when the compressed bytes fit, else a count entry
// ("<service>-<account>-chunks-count") and numbered chunks ("...-part-<i>") of the gzip stream. The
// calls into Advapi32 sit behind CredAdvapi32; the native binding is compiled on Windows only.

#include "daemon/entities/backends/backend.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace app::keychain {

inline constexpr size_t kMaxCredentialBlobSize = 2560;  // 5 x 512, inclusive
inline constexpr uint32_t kErrorNotFound = 1168;

// One generic credential as this back end writes and reads it.
struct CredentialRecord {
  std::string targetName;
  std::optional<std::string> comment;            // "gzip" for compressed data
  std::optional<std::vector<uint8_t>> blob;      // none: no blob pointer
  std::string userName;
  uint32_t type = 1;     // CRED_TYPE_GENERIC
  uint32_t persist = 2;  // CRED_PERSIST_LOCAL_MACHINE
};

// CredWriteW, CredReadW (the entry copied, CredFree done), CredDeleteW, GetLastError and the system
// text of an error code.
class CredAdvapi32 {
 public:
  virtual ~CredAdvapi32() = default;
  virtual bool credWrite(const CredentialRecord& credential) = 0;
  virtual std::optional<CredentialRecord> credRead(const std::string& targetName) = 0;
  virtual bool credDelete(const std::string& targetName) = 0;
  virtual uint32_t lastError() = 0;
  virtual std::string errorText(uint32_t code) = 0;
  // The binding of this system (Windows only).
  static std::shared_ptr<CredAdvapi32> native();
};

struct CredentialKeys {
  static std::string base(const std::string& service, const std::string& account) { return service + "-" + account; }
  static std::string chunksCount(const std::string& base) { return base + "-chunks-count"; }
  static std::string chunk(size_t index, const std::string& base) { return base + "-part-" + std::to_string(index); }
  // The chunk keys 0 .. count - 1; none for a count of zero or less.
  static std::vector<std::string> chunks(int64_t count, const std::string& base);
};

struct WhoAmIFuncs {
  // Who this process runs as, for failure messages only. Windows: the token's account as `whoami`
  // names it ("domain\name"), read through the system's calls and not from a program. Elsewhere: runs
  // `whoami` and waits for it without a time limit: the first line of its standard output, none when
  // it printed nothing.
  static std::optional<std::string> runWhoAmI();
  // The first line of a program's output without its line end ("\n" or "\r\n"); none for no output.
  static std::optional<std::string> firstLine(const std::string& output);
};

struct GzipFuncs {
  static std::vector<uint8_t> gzip(const std::vector<uint8_t>& bytes);
  // None for data that is not a gzip stream; a stream that ends early fails.
  static std::optional<std::vector<uint8_t>> gunzip(const std::vector<uint8_t>& bytes);
};

class WindowsKeychainBackend final : public KeychainBackend {
 public:
  using WhoAmI = std::function<std::optional<std::string>()>;
  WindowsKeychainBackend(std::shared_ptr<CredAdvapi32> advapi, WhoAmI whoAmI, bool onWindows);

  std::string getName() const override { return kWindowsSystem; }
  std::optional<std::string> getPassword(const std::string& service, const std::string& account) override;
  bool isAvailable() override { return onWindows_; }
  // The empty password deletes the entry and its chunks.
  void setPassword(const std::string& service, const std::string& account, const std::string& password) override;

 private:
  void writeToKeychain(const CredentialRecord& credential, const std::string& name);
  std::optional<std::string> readText(const std::string& target);
  std::optional<std::vector<uint8_t>> readRaw(const std::string& target);
  std::optional<CredentialRecord> readCredentials(const std::string& target);
  void removePasswordBy(const std::string& target);
  void removeChunkedCredentialsIfExistBy(const std::string& base);
  bool isWithinAllowedKeystoreSpace(size_t size);
  std::string failureText();

  std::shared_ptr<CredAdvapi32> advapi_;
  WhoAmI whoAmI_;
  bool onWindows_;
};

}  // namespace app::keychain
