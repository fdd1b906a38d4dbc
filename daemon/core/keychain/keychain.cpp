#include "daemon/core/keychain/keychain.h"

#include "applib/logger/logger.h"
#include "daemon/core/shared/paths.h"
#include "daemon/entities/backends/selection.h"
#include "daemon/entities/keychain/secrets_sync.h"
#include "kernel/base/errors.h"

#include <mutex>
#include <utility>

namespace app::daemon::keychain {

namespace rt = quill::runtime;
using app::keychain::Found;
using app::keychain::LookupResult;
using app::keychain::NotFound;
using app::keychain::Unavailable;
using rt::Task;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("keychain");
  return logger;
}

// Holds the mutex for one back-end call; released on every way out.
class Held {
 public:
  explicit Held(rt::Mutex& mutex) : mutex_(mutex) {}
  ~Held() { mutex_.Unlock(); }

 private:
  rt::Mutex& mutex_;
};

// The keychain that `make` gives, made on the first read or write.
class KeychainOnFirstUse final : public app::keychain::Keychain {
 public:
  explicit KeychainOnFirstUse(std::function<app::keychain::KeychainPtr()> make) : make_(std::move(make)) {}
  Task<LookupResult> read(std::string serviceId, std::string accountId) override {
    co_return co_await keychain().read(std::move(serviceId), std::move(accountId));
  }
  Task<void> write(std::string serviceId, std::string accountId, std::string value) override {
    co_await keychain().write(std::move(serviceId), std::move(accountId), std::move(value));
  }

 private:
  app::keychain::Keychain& keychain() {
    std::call_once(made_, [this] { keychain_ = make_(); });
    return *keychain_;
  }
  std::function<app::keychain::KeychainPtr()> make_;
  std::once_flag made_;
  app::keychain::KeychainPtr keychain_;
};

}  // namespace

std::string DaemonKeychain::keychainService(const std::string& serviceId) {
  std::string name = app::daemon::shared::EnvFuncs::isSnapshotEnvironment() ? "Velmora (snapshot)" : "Velmora";
  if (!serviceId.empty()) name += ": " + serviceId;
  return name;
}

Task<LookupResult> DaemonKeychain::read(std::string serviceId, std::string accountId) {
  std::exception_ptr failure;
  std::optional<std::string> value;
  co_await mutex_.Lock();
  {
    Held held(mutex_);
    try {
      value = backend_->getPassword(keychainService(serviceId), accountId);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    co_await rt::EnsureActive();
    const std::string message = quill::util::MessageOf(failure);
    co_return Unavailable{message.empty() ? "unavailable" : message};
  }
  if (!value || value->empty()) co_return NotFound{"not found"};
  co_return Found{*value};
}

Task<void> DaemonKeychain::write(std::string serviceId, std::string accountId, std::string value) {
  std::exception_ptr failure;
  co_await mutex_.Lock();
  {
    Held held(mutex_);
    try {
      backend_->setPassword(keychainService(serviceId), accountId, value);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (failure) {
    co_await rt::EnsureActive();
    log()->error("Failed to write keychain secret for " + serviceId, failure);
  }
}

std::shared_ptr<app::keychain::Keychain> KeychainFuncs::initKeychain() {
  return initKeychainOnFirstUse([](const std::filesystem::path& dataDirectory) {
    return app::keychain::KeychainBackendFuncs::selectBackend(dataDirectory);
  });
}

std::shared_ptr<app::keychain::Keychain> KeychainFuncs::initKeychainOnFirstUse(SelectBackend selectBackend) {
  return std::make_shared<KeychainOnFirstUse>([select = std::move(selectBackend)] { return initKeychain(select); });
}

std::shared_ptr<app::keychain::Keychain> KeychainFuncs::initKeychain(const SelectBackend& selectBackend) {
  try {
    const auto dataDirectory = app::daemon::shared::DaemonPaths::dataDirectory();
    auto backend = selectBackend ? selectBackend(dataDirectory) : nullptr;
    if (!backend) throw quill::util::IllegalStateException("No keychain back end for this system");
    return std::make_shared<DaemonKeychain>(std::move(backend));
  } catch (...) {
    log()->error("Failed to initialize keychain", std::current_exception());
    return std::make_shared<app::keychain::InMemoryKeychain>();
  }
}

rt::JobPtr KeychainFuncs::handleKeychainSecrets(const rt::Scope& scope, app::keychain::KeychainPtr keychain,
                                                const app::keychain::KeychainSecretEntityTypeBase& entityType) {
  auto body = [keychain, &entityType]() -> Task<void> {
    co_await app::keychain::SecretsFuncs::handleKeychainEntityType(keychain, entityType);
  };
  return scope.Launch(body, rt::LaunchOptions(rt::Context(std::make_shared<rt::TaskName>("keychain secrets"))));
}

}  // namespace app::daemon::keychain
