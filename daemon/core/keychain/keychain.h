#pragma once
// The daemon's door to the operating system's keychain: entries under the service name "Velmora"
// ("Velmora (snapshot)" for a snapshot installation), every call serialised through one mutex,
// back-end failures turned into lookup results or log lines. Without a back end the daemon keeps its
// secrets in memory for the run.

#include "kernel/runtime/runtime.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace app::keychain {

struct Found {
  std::string value;
  bool operator==(const Found&) const = default;
};
struct NotFound {
  std::string message;
  bool operator==(const NotFound&) const = default;
};
struct Unavailable {
  std::string message;
  bool operator==(const Unavailable&) const = default;
};
using LookupResult = std::variant<Found, NotFound, Unavailable>;

class Keychain {
 public:
  virtual ~Keychain() = default;
  virtual quill::runtime::Task<LookupResult> read(std::string serviceId, std::string accountId) = 0;
  // None deletes the entry.
  virtual quill::runtime::Task<void> write(std::string serviceId, std::string accountId, std::optional<std::string> value) = 0;
};

// The operating system's secret store; both calls block and raise on failure.
class KeychainBackend {
 public:
  virtual ~KeychainBackend() = default;
  virtual std::optional<std::string> getPassword(const std::string& serviceName, const std::string& account) = 0;
  virtual void setPassword(const std::string& serviceName, const std::string& account, const std::optional<std::string>& value) = 0;
};

class InMemoryKeychain final : public Keychain {
 public:
  quill::runtime::Task<LookupResult> read(std::string serviceId, std::string accountId) override;
  quill::runtime::Task<void> write(std::string serviceId, std::string accountId, std::optional<std::string> value) override;

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

}  // namespace app::keychain

namespace app::daemon::keychain {

class DaemonKeychain final : public app::keychain::Keychain {
 public:
  explicit DaemonKeychain(std::shared_ptr<app::keychain::KeychainBackend> backend) : backend_(std::move(backend)) {}
  quill::runtime::Task<app::keychain::LookupResult> read(std::string serviceId, std::string accountId) override;
  quill::runtime::Task<void> write(std::string serviceId, std::string accountId, std::optional<std::string> value) override;

  // "Velmora" or "Velmora (snapshot)", then ": " and the service id when it is not empty.
  static std::string keychainService(const std::string& serviceId);

 private:
  std::shared_ptr<app::keychain::KeychainBackend> backend_;
  quill::runtime::Mutex mutex_;
};

struct KeychainFuncs {
  // The daemon keychain over the selected back end; an in-memory one when selecting fails (logged
  // "Failed to initialize keychain"). The selection is the secret store's; none is given here yet.
  using SelectBackend = std::function<std::shared_ptr<app::keychain::KeychainBackend>()>;
  static std::shared_ptr<app::keychain::Keychain> initKeychain(const SelectBackend& selectBackend);
};

}  // namespace app::daemon::keychain
