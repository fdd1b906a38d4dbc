#pragma once
// The KDE wallet over the D-Bus session bus (interface "org.kde.KWallet" of kwalletd, or of kwalletd5
// when the first address does not answer). Secrets are password entries of the network wallet: the
// service is the folder, the account the key, under the application name "Velmora".

#include "daemon/entities/backends/backend.h"

#include <memory>
#include <mutex>

namespace app::keychain {

class KWalletConnection;

class LinuxKWalletKeychainBackend final : public KeychainBackend {
 public:
  static constexpr const char* kAppId = "Velmora";

  LinuxKWalletKeychainBackend();
  ~LinuxKWalletKeychainBackend() override;

  std::string getName() const override { return kLinuxKWallet; }
  std::optional<std::string> getPassword(const std::string& service, const std::string& account) override;
  // Whether a wallet service answers; "Could not get KWallet" is logged when none does.
  bool isAvailable() override;
  // The empty password removes the entry.
  void setPassword(const std::string& service, const std::string& account, const std::string& password) override;

  // The wallet object at that address on the session bus, answering within 1000 ms; fails otherwise.
  static std::shared_ptr<KWalletConnection> getDBusWallet(const std::string& busName, const std::string& objectPath);

 private:
  // Opened on first use; a failed attempt is tried again at the next use.
  std::shared_ptr<KWalletConnection> kwallet();
  int32_t openWallet(KWalletConnection& wallet);

  std::mutex mutex_;
  std::shared_ptr<KWalletConnection> wallet_;
};

}  // namespace app::keychain
