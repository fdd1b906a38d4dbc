// The libsecret back end against gnome-keyring-daemon on a private session bus, checked from outside
// with secret-tool; and its stand-in when a library cannot be loaded.

#include "backend_test_support.h"
#include "session_bus.h"

#include "daemon/entities/backends/libsecret_backend.h"

namespace app::keychain::testing {
namespace {

using app::logger::Level;

PrivateSessionBus* bus = nullptr;

class BusEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override { bus = new PrivateSessionBus(); }
  void TearDown() override {
    delete bus;
    bus = nullptr;
  }
};
const auto* const registered = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

TEST(LinuxLibsecretKeychainBackend, StoresWhatSecretToolFindsAndFindsWhatItStores) {
  auto backend = LinuxLibsecretKeychainBackend::tryCreate();
  ASSERT_EQ(backend->getName(), "linux-libsecret");
  ASSERT_TRUE(backend->isAvailable());

  const std::string service = "Velmora: AuthN";
  const std::string value = R"({"token":"t\u00e9st","n":1} ünïcode)";
  backend->setPassword(service, "user-1", value);
  const auto looked = RunCommand("secret-tool lookup server " + Quoted(service) + " user user-1");
  EXPECT_EQ(looked.status, 0);
  EXPECT_EQ(looked.out, value);
  EXPECT_EQ(backend->getPassword(service, "user-1"), value);
  backend->setPassword(service, "user-1", "replaced");
  EXPECT_EQ(backend->getPassword(service, "user-1"), std::optional<std::string>("replaced"));

  EXPECT_EQ(RunCommand("printf from-outside | secret-tool store --label=x server " + Quoted(service) + " user user-2").status, 0);
  EXPECT_EQ(backend->getPassword(service, "user-2"), std::optional<std::string>("from-outside"));
  EXPECT_EQ(backend->getPassword(service, "nobody"), std::nullopt);
  EXPECT_EQ(backend->getPassword("Velmora: other", "user-2"), std::nullopt);

  backend->setPassword(service, "user-2", "");  // removal
  EXPECT_EQ(backend->getPassword(service, "user-2"), std::nullopt);
  EXPECT_NE(RunCommand("secret-tool lookup server " + Quoted(service) + " user user-2").status, 0);
  backend->setPassword(service, "never-stored", "");  // removing what is not there is no failure
}

TEST(LinuxLibsecretKeychainBackend, AMissingLibraryGivesTheUnavailableStandIn) {
  struct Case {
    std::string secret;
    std::string glib;
    std::string logged;
  };
  const Case cases[] = {
      {"libsecret-missing.so.0", LinuxLibsecretKeychainBackend::kGlibLibrary,
       "Failed to load libsecret: Cannot open library: libsecret-missing.so.0"},
      {LinuxLibsecretKeychainBackend::kSecretLibrary, "libglib-missing.so.0",
       "Failed to load glib-2.0: Cannot open library: libglib-missing.so.0"},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    auto backend = LinuxLibsecretKeychainBackend::tryCreate(std::nullopt, c.secret, c.glib);
    EXPECT_NE(dynamic_cast<UnavailableBackend*>(backend.get()), nullptr);
    EXPECT_EQ(backend->getName(), "linux-libsecret");
    EXPECT_FALSE(backend->isAvailable());
    const auto lines = log.messages(Level::INFO);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(c.logged, 0), 0u) << lines[0];
  }
}

}  // namespace
}  // namespace app::keychain::testing
