// The choice of a back end: the general rule over recording back ends, the desktop order, the other
// systems' branches, and the Linux choice with real services on a private session bus (and without).

#include "backend_test_support.h"
#include "fake_kwallet.h"
#include "session_bus.h"

#include "daemon/entities/backends/selection.h"
#include "kernel/base/errors.h"

#include <cstdlib>

namespace app::keychain::testing {
namespace {

using app::logger::Level;

TEST(SelectBackend, GeneralRuleProbesEachBackEndAtMostOnce) {
  struct Case {
    const char* name;
    bool preferredAvailable;
    bool firstAvailable;
    bool secondAvailable;
    const char* chosen;
    const char* logged;
    int preferredProbes;
  };
  const Case cases[] = {
      {"an available preferred wins", true, true, true, "p", "Using preferred keychain backend, p", 1},
      {"else the first available other", false, false, true, "b", "Using first available keychain backend, b", 1},
      {"else the fallback, unprobed", false, false, false, "f", "Using fallback keychain backend, f", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    auto preferred = std::make_shared<MapBackend>("p", c.preferredAvailable);
    auto a = std::make_shared<MapBackend>("a", c.firstAvailable);
    auto b = std::make_shared<MapBackend>("b", c.secondAvailable);
    auto fallback = std::make_shared<MapBackend>("f", true);
    // The preferred and the fallback are candidates too; neither is probed a second time.
    const auto chosen = KeychainBackendFuncs::selectBackend(preferred, fallback, {preferred, a, fallback, b});
    EXPECT_EQ(chosen->getName(), c.chosen);
    EXPECT_EQ(log.messages(Level::INFO), std::vector<std::string>{c.logged});
    EXPECT_EQ(preferred->availabilityChecks, c.preferredProbes);
    EXPECT_EQ(fallback->availabilityChecks, 0);
  }
  CapturedLog log;
  auto fallback = std::make_shared<MapBackend>("f", true);
  KeychainBackendFuncs::selectBackend(nullptr, fallback, {});
  EXPECT_EQ(log.messages(Level::INFO), std::vector<std::string>{"Using fallback keychain backend, f"});
}

TEST(SelectBackend, KWalletComesFirstOnlyOnKde) {
  auto k = std::make_shared<MapBackend>(kLinuxKWallet), s = std::make_shared<MapBackend>(kLinuxLibsecret),
       f = std::make_shared<MapBackend>(kLinuxFallback);
  const auto names = [&](std::optional<std::string> desktop) {
    std::vector<std::string> out;
    for (const auto& b : KeychainBackendFuncs::linuxCandidates(k, s, f, desktop)) out.push_back(b->getName());
    return out;
  };
  const std::vector<std::string> kdeFirst = {"linux-kwallet", "linux-libsecret", "linux-fallback"};
  const std::vector<std::string> secretFirst = {"linux-libsecret", "linux-kwallet", "linux-fallback"};
  EXPECT_EQ(names("KDE"), kdeFirst);
  for (const auto& other : {std::optional<std::string>("GNOME"), std::optional<std::string>("KDE:plasma"),
                            std::optional<std::string>("kde"), std::optional<std::string>()}) {
    EXPECT_EQ(names(other), secretFirst) << other.value_or("(unset)");
  }
}

TEST(SelectBackend, WindowsComposesTheKeyStoreWithTheCredentialManagerAndOtherSystemsFail) {
  CapturedLog log;
  const TempDir dir;
  std::filesystem::path given;
  PlatformBackendFactories factories;
  factories.windowsDpapi = [&](const std::filesystem::path& p) {
    given = p;
    return std::make_shared<MapBackend>(kWindowsDpapi, false);
  };
  factories.windowsCredentialManager = [] { return std::make_shared<MapBackend>(kWindowsSystem); };
  factories.macos = [] { return std::make_shared<MapBackend>(kMacosSystem, false); };
  const auto windows =
      KeychainBackendFuncs::selectBackendFor(KeychainPlatform::Windows, dir.path(), std::string("linux-fallback"), std::nullopt, factories);
  EXPECT_EQ(windows->getName(), "windows-dpapi");
  EXPECT_NE(dynamic_cast<KeychainBackendWithFallback*>(windows.get()), nullptr);
  EXPECT_EQ(given, dir.path());
  const auto mac = KeychainBackendFuncs::selectBackendFor(KeychainPlatform::MacOs, dir.path(), std::nullopt, std::nullopt, factories);
  EXPECT_EQ(mac->getName(), "macos-system");  // returned without a probe
  EXPECT_TRUE(log.messages(Level::INFO).empty());
  try {
    KeychainBackendFuncs::selectBackendFor(KeychainPlatform::Other, dir.path(), std::nullopt, std::nullopt, factories);
    ADD_FAILURE();
  } catch (const quill::util::IllegalStateException& e) {
    EXPECT_STREQ(e.what(), "Unsupported platform");
  }
}

// The Linux choice by desktop and by what answers on the bus.
struct LinuxCase {
  const char* name;
  bool bus;
  bool secretService;
  bool kwallet;
  std::optional<std::string> desktop;
  std::optional<std::string> backendName;
  const char* chosen;
  const char* logged;
};

void ExpectLinuxChoice(const LinuxCase& c) {
  SCOPED_TRACE(c.name);
  const TempDir dir;
  std::optional<PrivateSessionBus> bus;
  std::optional<FakeKWallet> wallet;
  if (c.bus) bus.emplace(c.secretService);
  else ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no-bus").string()).c_str(), 1);
  if (c.kwallet) wallet.emplace("org.kde.kwalletd5", "/modules/kwalletd5");
  if (c.desktop) ::setenv("XDG_CURRENT_DESKTOP", c.desktop->c_str(), 1);
  else ::unsetenv("XDG_CURRENT_DESKTOP");
  CapturedLog log;
  const auto chosen = KeychainBackendFuncs::selectBackend(dir.path(), c.backendName);
  EXPECT_EQ(chosen->getName(), c.chosen);
  const auto lines = log.messages(Level::INFO);
  EXPECT_NE(std::find(lines.begin(), lines.end(), c.logged), lines.end()) << c.logged;
}

// Each case in a child process of its own: glib keeps the first session bus it connects to.
TEST(SelectBackend, LinuxChoiceAsTable) {
  const LinuxCase cases[] = {
      {"no bus at all: the file", false, false, false, "GNOME", std::nullopt, "linux-fallback",
       "Using fallback keychain backend, linux-fallback"},
      {"a bus without services: the file", true, false, false, std::nullopt, std::nullopt, "linux-fallback",
       "Using fallback keychain backend, linux-fallback"},
      {"GNOME with both: libsecret", true, true, true, "GNOME", std::nullopt, "linux-libsecret",
       "Using first available keychain backend, linux-libsecret"},
      {"KDE with both: KWallet", true, true, true, "KDE", std::nullopt, "linux-kwallet",
       "Using first available keychain backend, linux-kwallet"},
      {"KDE without a wallet: libsecret", true, true, false, "KDE", std::nullopt, "linux-libsecret",
       "Using first available keychain backend, linux-libsecret"},
      {"the file by name", true, true, true, "GNOME", "linux-fallback", "linux-fallback",
       "Using preferred keychain backend, linux-fallback"},
      {"an unavailable preferred is skipped", true, true, false, "GNOME", "linux-kwallet", "linux-libsecret",
       "Using first available keychain backend, linux-libsecret"},
      {"an unknown name is none", true, false, true, "GNOME", "no-such-backend", "linux-kwallet",
       "Using first available keychain backend, linux-kwallet"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          ExpectLinuxChoice(c);
          std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

}  // namespace
}  // namespace app::keychain::testing
