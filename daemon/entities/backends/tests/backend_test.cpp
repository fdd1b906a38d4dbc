// The unavailable stand-in and the composition of a primary store with a read fallback.

#include "backend_test_support.h"

#include "kernel/base/errors.h"

namespace app::keychain::testing {
namespace {

TEST(UnavailableBackend, FailsEveryReadAndWrite) {
  UnavailableBackend backend(kLinuxLibsecret);
  EXPECT_FALSE(backend.isAvailable());
  EXPECT_EQ(backend.getName(), "linux-libsecret");
  for (const auto& [service, account] : {std::pair{"s", "a"}, std::pair{"", ""}}) {
    try {
      backend.getPassword(service, account);
      ADD_FAILURE() << "read did not fail";
    } catch (const quill::util::IllegalStateException& e) {
      EXPECT_STREQ(e.what(), "The backend linux-libsecret is not available.");
    }
    EXPECT_THROW(backend.setPassword(service, account, "x"), quill::util::IllegalStateException);
  }
}

TEST(KeychainBackendWithFallback, ReadsThroughWritesToThePrimaryAndRemovesFromBoth) {
  auto primary = std::make_shared<MapBackend>(kWindowsDpapi, false);
  auto fallback = std::make_shared<MapBackend>(kWindowsSystem, true);
  KeychainBackendWithFallback both(primary, fallback);
  EXPECT_EQ(both.getName(), "windows-dpapi");
  EXPECT_FALSE(both.isAvailable());  // the primary's, whatever the fallback says
  EXPECT_EQ(fallback->availabilityChecks, 0);

  fallback->entries[{"s", "old"}] = "legacy";
  EXPECT_EQ(both.getPassword("s", "old"), std::optional<std::string>("legacy"));
  primary->entries[{"s", "empty"}] = "";
  fallback->entries[{"s", "empty"}] = "hidden";
  const int fallbackReads = fallback->reads;
  EXPECT_EQ(both.getPassword("s", "empty"), std::optional<std::string>(""));  // present, so not asked further
  EXPECT_EQ(fallback->reads, fallbackReads);

  both.setPassword("s", "new", "value");
  EXPECT_EQ(primary->entries.at({"s", "new"}), "value");
  EXPECT_TRUE(fallback->writes.empty());
  both.setPassword("s", "old", "");
  EXPECT_EQ(fallback->writes, std::vector<std::string>{""});
  EXPECT_EQ(both.getPassword("s", "old"), std::nullopt);
}

}  // namespace
}  // namespace app::keychain::testing
