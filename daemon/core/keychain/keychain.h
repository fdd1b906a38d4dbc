#pragma once
// The daemon's door to the operating system's keychain: entries under the service name "Velmora"
// ("Velmora (snapshot)" for a snapshot installation), every call serialised through one mutex,
// back-end failures turned into lookup results or log lines. Without a back end the daemon keeps its
// secrets in memory for the run.

#include "daemon/entities/backends/backend.h"
#include "daemon/entities/keychain/keychain.h"
#include "daemon/entities/keychain/secrets.h"
#include "kernel/runtime/runtime.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace app::daemon::keychain {

class DaemonKeychain final : public app::keychain::Keychain {
 public:
  explicit DaemonKeychain(app::keychain::KeychainBackendPtr backend) : backend_(std::move(backend)) {}
  quill::runtime::Task<app::keychain::LookupResult> read(std::string serviceId, std::string accountId) override;
  // The empty value removes the entry.
  quill::runtime::Task<void> write(std::string serviceId, std::string accountId, std::string value) override;

  // "Velmora" or "Velmora (snapshot)", then ": " and the service id when it is not empty.
  static std::string keychainService(const std::string& serviceId);
  const app::keychain::KeychainBackendPtr& backend() const { return backend_; }

 private:
  app::keychain::KeychainBackendPtr backend_;
  quill::runtime::Mutex mutex_;
};

struct KeychainFuncs {
  using SelectBackend = std::function<app::keychain::KeychainBackendPtr(const std::filesystem::path& dataDirectory)>;

  // The daemon keychain over the back end chosen for this system, with the data directory for the
  // file-based stores; an in-memory keychain when that fails ("Failed to initialize keychain"). The
  // first form chooses on the first read or write: the choice probes the system's stores (libsecret
  // loads GLib and starts its main-loop thread), which a daemon that touches no secret does without.
  static std::shared_ptr<app::keychain::Keychain> initKeychain();
  static std::shared_ptr<app::keychain::Keychain> initKeychain(const SelectBackend& selectBackend);
  static std::shared_ptr<app::keychain::Keychain> initKeychainOnFirstUse(SelectBackend selectBackend);

  // Launches in `scope` the task that keeps the secrets of `entityType` in step with `keychain`.
  static quill::runtime::JobPtr handleKeychainSecrets(const quill::runtime::Scope& scope, app::keychain::KeychainPtr keychain,
                                                      const app::keychain::KeychainSecretEntityTypeBase& entityType);
};

}  // namespace app::daemon::keychain
