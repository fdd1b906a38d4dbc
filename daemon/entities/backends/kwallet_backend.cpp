#include "daemon/entities/backends/kwallet_backend.h"

#include "applib/logger/logger.h"
#include "kernel/base/errors.h"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>

namespace app::keychain {

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("com.velmora.keychain.LinuxKWalletKeychainBackend");
  return logger;
}

constexpr const char* kInterface = "org.kde.KWallet";
constexpr std::chrono::milliseconds kCallTimeout{1000};

}  // namespace

class KWalletConnection {
 public:
  KWalletConnection(std::unique_ptr<sdbus::IConnection> connection, const std::string& busName, const std::string& objectPath)
      : connection_(std::move(connection)), proxy_(sdbus::createProxy(*connection_, busName, objectPath)) {}

  template <class R, class... A>
  R call(const char* method, const A&... arguments) {
    R result{};
    proxy_->callMethod(method).onInterface(kInterface).withTimeout(kCallTimeout).withArguments(arguments...).storeResultsTo(result);
    return result;
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> proxy_;
};

LinuxKWalletKeychainBackend::LinuxKWalletKeychainBackend() = default;
LinuxKWalletKeychainBackend::~LinuxKWalletKeychainBackend() = default;

std::shared_ptr<KWalletConnection> LinuxKWalletKeychainBackend::getDBusWallet(const std::string& busName, const std::string& objectPath) {
  auto wallet = std::make_shared<KWalletConnection>(sdbus::createSessionBusConnection(), busName, objectPath);
  wallet->call<bool>("isEnabled");  // the bus starts the service when it can, or the call fails
  return wallet;
}

std::shared_ptr<KWalletConnection> LinuxKWalletKeychainBackend::kwallet() {
  std::lock_guard lock(mutex_);
  if (!wallet_) {
    try {
      wallet_ = getDBusWallet("org.kde.kwalletd", "/modules/kwalletd");
    } catch (const sdbus::Error&) {
      wallet_ = getDBusWallet("org.kde.kwalletd5", "/modules/kwalletd5");
    }
  }
  return wallet_;
}

int32_t LinuxKWalletKeychainBackend::openWallet(KWalletConnection& wallet) {
  const auto walletName = wallet.call<std::string>("networkWallet");
  const auto handle = wallet.call<int32_t>("open", walletName, int64_t{0}, std::string(kAppId));
  if (handle < 0) throw quill::util::IllegalStateException("The wallet " + walletName + " could not be opened");
  return handle;
}

bool LinuxKWalletKeychainBackend::isAvailable() {
  try {
    kwallet();
    return true;
  } catch (...) {
    log()->warn("Could not get KWallet", std::current_exception());
    return false;
  }
}

std::optional<std::string> LinuxKWalletKeychainBackend::getPassword(const std::string& service, const std::string& account) {
  const auto wallet = kwallet();
  const int32_t handle = openWallet(*wallet);
  const std::string appId = kAppId;
  if (!wallet->call<bool>("hasEntry", handle, service, account, appId)) return std::nullopt;
  return wallet->call<std::string>("readPassword", handle, service, account, appId);
}

void LinuxKWalletKeychainBackend::setPassword(const std::string& service, const std::string& account, const std::string& password) {
  const auto wallet = kwallet();
  const int32_t handle = openWallet(*wallet);
  const std::string appId = kAppId;
  if (password.empty()) {
    if (wallet->call<bool>("hasEntry", handle, service, account, appId)) wallet->call<int32_t>("removeEntry", handle, service, account, appId);
    return;
  }
  if (!wallet->call<bool>("hasFolder", handle, service, appId) && !wallet->call<bool>("createFolder", handle, service, appId)) {
    throw quill::util::IllegalStateException("The wallet folder " + service + " could not be created");
  }
  if (wallet->call<int32_t>("writePassword", handle, service, account, password, appId) != 0) {
    throw quill::util::IllegalStateException("The wallet refused the entry " + account + " of " + service);
  }
}

}  // namespace app::keychain
