// The Credential Manager back end over advapi32 itself: a secret written, read back, found among the
// user's generic credentials, and deleted; a secret too large for one credential goes into chunks.

#include "daemon/entities/backends/windows_credentials.h"

#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <cstring>
#include <set>
#include <string>

namespace app::keychain {
namespace {

// The target names of the user's generic credentials under `prefix`, as the system lists them.
std::set<std::string> listed(const std::string& prefix) {
  DWORD count = 0;
  PCREDENTIALW* credentials = nullptr;
  std::set<std::string> names;
  const std::wstring filter = std::wstring(prefix.begin(), prefix.end()) + L"*";
  if (!CredEnumerateW(filter.c_str(), 0, &count, &credentials)) return names;
  for (DWORD i = 0; i < count; ++i) {
    // Copied out: Wine packs the records it returns without their alignment.
    CREDENTIALW record;
    std::memcpy(&record, static_cast<const void*>(credentials[i]), sizeof record);
    const std::wstring name = record.TargetName;
    names.insert(std::string(name.begin(), name.end()));
  }
  CredFree(credentials);
  return names;
}

struct Store {
  std::string service = "velmora-test-" + std::to_string(std::random_device()());
  WindowsKeychainBackend backend{CredAdvapi32::native(), [] { return std::optional<std::string>("tester"); }, true};
  ~Store() {
    for (const auto& account : {"plain", "large"}) backend.setPassword(service, account, "");
  }
};

// The account's name in UTF-8, as the system reports it, with no program started (whose output would
// come in the console's code page, and whose console would open a window).
TEST(WhoAmI, TheTokensAccountAsTheSystemNamesIt) {
  wchar_t name[257];
  DWORD length = 257;
  ASSERT_TRUE(GetUserNameW(name, &length));
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, name, -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(bytes - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, name, -1, utf8.data(), bytes, nullptr, nullptr);
  const std::optional<std::string> who = WhoAmIFuncs::runWhoAmI();
  ASSERT_TRUE(who.has_value());
  EXPECT_GT(who->size(), utf8.size());
  EXPECT_EQ(who->substr(who->size() - utf8.size() - 1), "\\" + utf8) << *who;
}

TEST(WindowsCredentials, ASecretIsWrittenReadListedAndDeleted) {
  Store store;
  store.backend.setPassword(store.service, "plain", "s3cr\xc3\xa9t");
  EXPECT_EQ(store.backend.getPassword(store.service, "plain"), "s3cr\xc3\xa9t");
  EXPECT_EQ(listed(store.service), std::set<std::string>{store.service + "-plain"});
  store.backend.setPassword(store.service, "plain", "");
  EXPECT_EQ(store.backend.getPassword(store.service, "plain"), std::nullopt);
  EXPECT_TRUE(listed(store.service).empty());
}

TEST(WindowsCredentials, ASecretBeyondOneCredentialIsChunkedAndDeletedWhole) {
  Store store;
  std::mt19937 random(7);
  std::string large(12000, ' ');
  std::generate(large.begin(), large.end(), [&] { return static_cast<char>('!' + random() % 90); });
  store.backend.setPassword(store.service, "large", large);
  EXPECT_EQ(store.backend.getPassword(store.service, "large"), large);
  const auto names = listed(store.service);
  EXPECT_TRUE(names.count(store.service + "-large-chunks-count")) << names.size();
  EXPECT_TRUE(names.count(store.service + "-large-part-0"));
  store.backend.setPassword(store.service, "large", "");
  EXPECT_EQ(store.backend.getPassword(store.service, "large"), std::nullopt);
  EXPECT_TRUE(listed(store.service).empty());
}

}  // namespace
}  // namespace app::keychain
