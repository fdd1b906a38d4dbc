// The Windows stores over in-memory stand-ins with the real limits and error codes: the Credential
// Manager's three layouts and their clean-up, the DPAPI key store's file, and the two composed.

#include "backend_test_support.h"
#include "windows_standins.h"

#include <nlohmann/json.hpp>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>

namespace app::keychain::testing {
namespace {

using app::logger::Level;
namespace fs = std::filesystem;

std::string Text(const std::optional<std::vector<uint8_t>>& bytes) { return bytes ? std::string(bytes->begin(), bytes->end()) : "(none)"; }

// Text that gzip cannot shrink much.
std::string Incompressible(size_t size, unsigned seed = 7) {
  std::mt19937 random(seed);
  std::string out;
  while (out.size() < size) out += static_cast<char>('!' + random() % 90);
  return out;
}

struct Cm {
  std::shared_ptr<InMemoryCredentialManager> manager = std::make_shared<InMemoryCredentialManager>();
  WindowsKeychainBackend backend{manager, [] { return std::optional<std::string>("DESKTOP\\user"); }, true};
};

TEST(WindowsKeychainBackend, LayoutsBySize) {
  struct Case {
    const char* name;
    std::string value;
    std::vector<std::string> targets;
    std::optional<std::string> baseComment;
  };
  const Case cases[] = {
      {"2,560 bytes: plain", std::string(2560, 'a'), {"S-A"}, std::nullopt},
      {"2,561 bytes: compressed", std::string(2561, 'a'), {"S-A"}, "gzip"},
      {"too big even compressed: chunked", Incompressible(8000), {"S-A-chunks-count", "S-A-part-0", "S-A-part-1", "S-A-part-2"}, std::nullopt},
      {"non-ASCII, plain", "päßwörd ✓", {"S-A"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cm cm;
    cm.backend.setPassword("S", "A", c.value);
    std::vector<std::string> targets;
    for (const auto& [target, credential] : cm.manager->entries) {
      targets.push_back(target);
      EXPECT_EQ(credential.userName, "A");
      EXPECT_EQ(credential.type, 1u);
      EXPECT_EQ(credential.persist, 2u);
    }
    EXPECT_EQ(targets, c.targets);
    if (cm.manager->entries.contains("S-A")) {
      EXPECT_EQ(cm.manager->entries.at("S-A").comment, c.baseComment);
    }
    EXPECT_EQ(cm.backend.getPassword("S", "A"), c.value);
  }
  Cm cm;
  cm.backend.setPassword("S", "A", Incompressible(8000));
  EXPECT_EQ(Text(cm.manager->entries.at("S-A-chunks-count").blob), "3");
  EXPECT_FALSE(cm.manager->entries.at("S-A-chunks-count").comment);
  EXPECT_EQ(cm.manager->entries.at("S-A-part-0").comment, std::optional<std::string>("gzip"));
  EXPECT_EQ(cm.manager->entries.at("S-A-part-0").blob->size(), 2560u);
}

TEST(WindowsKeychainBackend, RewritesCleanUpAndMissingChunksReadAsNone) {
  CapturedLog log;
  Cm cm;
  cm.backend.setPassword("S", "A", Incompressible(12000));  // four chunks
  cm.backend.setPassword("S", "A", Incompressible(8000, 9));  // three: the fourth stays, unread
  EXPECT_TRUE(cm.manager->entries.contains("S-A-part-3"));
  EXPECT_EQ(cm.backend.getPassword("S", "A"), Incompressible(8000, 9));
  cm.backend.setPassword("S", "A", "short");  // plain: the count entry and its chunks go
  EXPECT_FALSE(cm.manager->entries.contains("S-A-chunks-count"));
  EXPECT_FALSE(cm.manager->entries.contains("S-A-part-0"));
  EXPECT_EQ(cm.backend.getPassword("S", "A"), std::optional<std::string>("short"));

  cm.backend.setPassword("T", "B", Incompressible(12000));
  cm.manager->entries.erase("T-B-part-1");
  cm.manager->entries.erase("T-B-part-3");
  cm.manager->entries["T-B"] = CredentialRecord{"T-B", std::nullopt, std::vector<uint8_t>{'x'}, "B"};
  EXPECT_EQ(cm.backend.getPassword("T", "B"), std::nullopt);  // the count entry wins over the base entry
  const auto errors = log.messages(Level::ERROR);
  EXPECT_EQ(errors, std::vector<std::string>{"Fetching credentials failed. All password chunks must be present. Missing chunks [T-B-part-1, T-B-part-3]"});

  cm.manager->entries["U-C"] = CredentialRecord{"U-C", std::nullopt, std::nullopt, "C"};
  EXPECT_EQ(cm.backend.getPassword("U", "C"), std::nullopt);  // no blob pointer
  cm.manager->entries["V-D-chunks-count"] = CredentialRecord{"V-D-chunks-count", std::nullopt, std::vector<uint8_t>{'0'}, "D"};
  EXPECT_THROW(cm.backend.getPassword("V", "D"), quill::util::IOException);  // nothing to unzip
  EXPECT_EQ(log.allText().find(Incompressible(12000).substr(0, 40)), std::string::npos);
}

TEST(WindowsKeychainBackend, RemovingWhatIsNotThereAndRefusedWrites) {
  CapturedLog log;
  Cm cm;
  cm.backend.setPassword("S", "A", "");
  EXPECT_EQ(log.messages(Level::DEBUG),
            (std::vector<std::string>{"Provided password is empty. About to remove credentials for S-A.",
                                      "Failed to remove credentials for S-A. Entry is missing.",
                                      "Can't get credentials for S-A-chunks-count: Element not found.",
                                      "Provided password is empty. About to remove credentials for S-A-chunks-count.",
                                      "Failed to remove credentials for S-A-chunks-count. Entry is missing."}));
  EXPECT_TRUE(cm.manager->entries.empty());
  cm.manager->refuseWrites = true;
  cm.backend.setPassword("S", "A", "v");
  const auto debug = log.messages(Level::DEBUG);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Failed to set credentials for S-A => [whoami: DESKTOP\\user] 5: Access is denied."),
            debug.end());
  EXPECT_EQ(cm.backend.getPassword("S", "A"), std::nullopt);
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WindowsDpapiBackend, TheKeyStoreFile) {
  CapturedLog log;
  const TempDir dir;
  const auto data = dir.path() / "data";
  auto alice = std::make_shared<InMemoryDataProtection>("alice");
  {
    WindowsDpapiBackend store(data, alice);
    EXPECT_EQ(store.getName(), "windows-dpapi");
    EXPECT_EQ(store.getPassword("S", "A"), std::nullopt);
    store.setPassword("S", "A", "wört");
    const std::string text = ReadAll(store.storeFile());
    std::istringstream lines(text);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[1], "    \"credentials\": {");
    EXPECT_EQ(got[2], "        \"S\": {");
    EXPECT_EQ(got[3].rfind("            \"A\": \"", 0), 0u);
    EXPECT_EQ(text.back(), '}');  // no newline at the end
    EXPECT_EQ(text.find("wört"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(store.storeFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    store.setPassword("S", "B", "x");
    store.setPassword("S", "A", "");
    store.setPassword("S", "B", "");
    EXPECT_EQ(ReadAll(store.storeFile()), "{\n    \"credentials\": {}\n}");
    store.setPassword("S", "A", "wört");
  }
  WindowsDpapiBackend again(data, alice);
  EXPECT_EQ(again.getPassword("S", "A"), std::optional<std::string>("wört"));
  WindowsDpapiBackend otherUser(data, std::make_shared<InMemoryDataProtection>("bob"));
  EXPECT_THROW(otherUser.getPassword("S", "A"), quill::util::IllegalStateException);
  DpapiSettings otherEntropy;
  otherEntropy.entropy = "00000000-0000-0000-0000-000000000000";
  WindowsDpapiBackend otherKey(data, alice, otherEntropy);
  EXPECT_THROW(otherKey.getPassword("S", "A"), quill::util::IllegalStateException);
  EXPECT_TRUE(log.messages(Level::ERROR).empty());
}

// The entries of the data directory but the store itself: what was set aside there.
std::vector<fs::path> SetAside(const fs::path& directory) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().filename() != "keystore.json") out.push_back(entry.path());
  }
  return out;
}

// A socket in the store's place: opening it fails, even for root.
void BindSocketAt(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ::close(fd);
}

TEST(WindowsDpapiBackend, AnUnreadableStoreIsKeptAsideAndANewOneStartsBesideIt) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: a socket
    const char* firstError;
  };
  const Case cases[] = {
      {"another member", R"({"credentials":{"S":{"A":"eA=="}},"extra":1})", "Failed to decode keychain store json at "},
      {"not JSON", "{\"credentials\": {\"S\": {\"A\": \"eA", "Failed to decode keychain store json at "},
      {"a value that is no text", R"({"credentials":{"S":{"A":1}}})", "Failed to decode keychain store json at "},
      {"a file that cannot be opened", std::nullopt, "Failed to read keychain store json at "},
  };
  auto alice = std::make_shared<InMemoryDataProtection>("alice");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    const TempDir dir;
    const fs::path file = dir.path() / "keystore.json";
    if (c.content) {
      std::ofstream(file, std::ios::binary) << *c.content;
    } else {
      BindSocketAt(file);
    }
    WindowsDpapiBackend store(dir.path(), alice);
    const auto kept = SetAside(dir.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(std::regex_match(kept[0].filename().string(), std::regex(R"(keystore\.json\.\d{8}T\d{6}Z\.bad)"))) << kept[0];
    EXPECT_EQ(log.messages(Level::ERROR),
              (std::vector<std::string>{c.firstError + file.string(),
                                        "The unreadable keychain store json is kept as " + kept[0].string() + "; a new store starts beside it"}));
    if (c.content) {
      EXPECT_EQ(ReadAll(kept[0]), *c.content);
    } else {
      EXPECT_TRUE(fs::is_socket(kept[0]));
    }
    EXPECT_EQ(store.getPassword("S", "A"), std::nullopt);

    store.setPassword("T", "B", "new");
    EXPECT_EQ(nlohmann::json::parse(ReadAll(file))["credentials"].size(), 1u);
    EXPECT_EQ(SetAside(dir.path()), kept);
    if (c.content) {
      EXPECT_EQ(ReadAll(kept[0]), *c.content);
    }
    // The new store reads well: nothing more is set aside.
    WindowsDpapiBackend restarted(dir.path(), alice);
    EXPECT_EQ(restarted.getPassword("T", "B"), std::optional<std::string>("new"));
    EXPECT_EQ(SetAside(dir.path()), kept);
    EXPECT_EQ(log.messages(Level::ERROR).size(), 2u);
  }
}

TEST(WindowsDpapiBackend, AStoreThatCanBeNeitherReadNorMovedIsNotWrittenOverAndIsReadOnceItCan) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads and moves what the permissions forbid";
  CapturedLog log;
  const TempDir dir;
  auto alice = std::make_shared<InMemoryDataProtection>("alice");
  const fs::path file = dir.path() / "keystore.json";
  {
    WindowsDpapiBackend first(dir.path(), alice);
    first.setPassword("S", "A", "kept");
    first.setPassword("S", "B", "removed later");
  }
  const std::string before = ReadAll(file);
  fs::permissions(file, fs::perms::none);
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);

  WindowsDpapiBackend store(dir.path(), alice);
  const std::vector<std::string> refusal = {
      "Failed to read keychain store json at " + file.string(),
      "The unreadable keychain store json at " + file.string() + " cannot be moved aside; nothing is written over it"};
  EXPECT_EQ(log.messages(Level::ERROR), refusal);
  EXPECT_THROW(store.setPassword("T", "C", "new"), quill::util::IOException);
  EXPECT_THROW(store.setPassword("S", "B", ""), quill::util::IOException);
  EXPECT_EQ(store.getPassword("T", "C"), std::optional<std::string>("new"));  // the cache holds the change

  fs::permissions(dir.path(), fs::perms::owner_all);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ReadAll(file), before);
  EXPECT_TRUE(SetAside(dir.path()).empty());
  // The next write reads the file after all and lays every change since the start over it.
  store.setPassword("U", "D", "x");
  EXPECT_TRUE(SetAside(dir.path()).empty());
  EXPECT_EQ(log.messages(Level::ERROR).size(), 3 * refusal.size());
  const auto expectEveryChange = [](WindowsDpapiBackend& backend) {
    EXPECT_EQ(backend.getPassword("S", "A"), std::optional<std::string>("kept"));
    EXPECT_EQ(backend.getPassword("S", "B"), std::nullopt);
    EXPECT_EQ(backend.getPassword("T", "C"), std::optional<std::string>("new"));
    EXPECT_EQ(backend.getPassword("U", "D"), std::optional<std::string>("x"));
  };
  expectEveryChange(store);
  WindowsDpapiBackend restarted(dir.path(), alice);
  expectEveryChange(restarted);
}

TEST(WindowsDpapiBackend, AFailedWriteKeepsTheFileAndTheCacheTheChange) {
  const TempDir dir;
  auto alice = std::make_shared<InMemoryDataProtection>("alice");
  WindowsDpapiBackend store(dir.path(), alice);
  store.setPassword("T", "B", "new");
  // A file whose temporary sibling cannot be made.
  fs::create_directories(dir.path() / "keystore.json.tmp");
  std::ofstream(dir.path() / "keystore.json.tmp" / "blocker") << "x";
  EXPECT_ANY_THROW(store.setPassword("T", "B", "newer"));
  EXPECT_EQ(store.getPassword("T", "B"), std::optional<std::string>("newer"));
  WindowsDpapiBackend restarted(dir.path(), alice);
  EXPECT_EQ(restarted.getPassword("T", "B"), std::optional<std::string>("new"));
}

TEST(WindowsBackends, TheKeyStoreFirstTheCredentialManagerAsReadFallback) {
  const TempDir dir;
  auto manager = std::make_shared<InMemoryCredentialManager>();
  auto credentials = std::make_shared<WindowsKeychainBackend>(manager, nullptr, true);
  auto dpapi = std::make_shared<WindowsDpapiBackend>(dir.path(), std::make_shared<InMemoryDataProtection>("alice"));
  KeychainBackendWithFallback both(dpapi, credentials);
  credentials->setPassword("Velmora: AuthN", "u", "legacy");
  EXPECT_EQ(both.getPassword("Velmora: AuthN", "u"), std::optional<std::string>("legacy"));
  const int writes = manager->writes;
  both.setPassword("Velmora: AuthN", "v", "fresh");
  EXPECT_EQ(manager->writes, writes);
  EXPECT_EQ(dpapi->getPassword("Velmora: AuthN", "v"), std::optional<std::string>("fresh"));
  both.setPassword("Velmora: AuthN", "u", "");
  EXPECT_TRUE(manager->entries.empty());
  EXPECT_EQ(both.getPassword("Velmora: AuthN", "u"), std::nullopt);
}

TEST(WhoAmI, TheFirstLineOfTheProgramsOutput) {
  struct Case {
    std::string output;
    std::optional<std::string> line;
  };
  const std::vector<Case> cases = {
      {"desktop\\user\r\n", "desktop\\user"}, {"user\nsecond\n", "user"}, {"user", "user"}, {"\n", ""}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(WhoAmIFuncs::firstLine(c.output), c.line) << c.output;
  // The real program names the account this test runs as.
  const passwd* account = ::getpwuid(::geteuid());
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(WhoAmIFuncs::runWhoAmI(), std::string(account->pw_name));
}

}  // namespace
}  // namespace app::keychain::testing
