// The KWallet back end against a small wallet service on a private session bus.

#include "backend_test_support.h"
#include "fake_kwallet.h"
#include "session_bus.h"

#include "daemon/entities/backends/kwallet_backend.h"

namespace app::keychain::testing {
namespace {

using app::logger::Level;

TEST(LinuxKWalletKeychainBackend, WritesReadsAndRemovesThroughTheSecondAddress) {
  PrivateSessionBus bus(false);
  FakeKWallet wallet("org.kde.kwalletd5", "/modules/kwalletd5");
  LinuxKWalletKeychainBackend backend;
  EXPECT_EQ(backend.getName(), "linux-kwallet");
  EXPECT_TRUE(backend.isAvailable());
  EXPECT_EQ(backend.getPassword("Velmora: AuthN", "u"), std::nullopt);
  backend.setPassword("Velmora: AuthN", "u", "v1 ünï");
  backend.setPassword("Velmora: AuthN", "w", "v2");
  EXPECT_EQ(wallet.snapshot().at("Velmora: AuthN").at("u"), "v1 ünï");
  EXPECT_EQ(backend.getPassword("Velmora: AuthN", "u"), std::optional<std::string>("v1 ünï"));
  backend.setPassword("Velmora: AuthN", "u", "");
  EXPECT_EQ(backend.getPassword("Velmora: AuthN", "u"), std::nullopt);
  EXPECT_EQ(backend.getPassword("Velmora: AuthN", "w"), std::optional<std::string>("v2"));
}

TEST(LinuxKWalletKeychainBackend, WithoutAWalletServiceItIsNotAvailableAndTriesAgain) {
  PrivateSessionBus bus(false);
  CapturedLog log;
  LinuxKWalletKeychainBackend backend;
  EXPECT_FALSE(backend.isAvailable());
  EXPECT_FALSE(backend.isAvailable());
  EXPECT_EQ(log.messages(Level::WARN), (std::vector<std::string>{"Could not get KWallet", "Could not get KWallet"}));
  EXPECT_THROW(backend.getPassword("s", "a"), sdbus::Error);
  // A wallet that appears later is found at the next use.
  FakeKWallet wallet("org.kde.kwalletd", "/modules/kwalletd");
  EXPECT_TRUE(backend.isAvailable());
  backend.setPassword("s", "a", "x");
  EXPECT_EQ(wallet.snapshot().at("s").at("a"), "x");
}

}  // namespace
}  // namespace app::keychain::testing
