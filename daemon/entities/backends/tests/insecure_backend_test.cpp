// The encrypted fallback file: its exact format (checked with the openssl program), the first use of a
// new store, owner-only files, and a file that cannot be decrypted, which is kept aside.

#include "backend_test_support.h"

#include "daemon/entities/backends/insecure_backend.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace app::keychain::testing {
namespace {

using app::logger::Level;
namespace fs = std::filesystem;

std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Hex(const uint8_t* data, size_t size) {
  std::string out;
  char buffer[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(buffer, sizeof buffer, "%02x", data[i]);
    out += buffer;
  }
  return out;
}

std::string CommandOutput(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

InsecureStoreSettings As(std::string user) {
  InsecureStoreSettings settings;
  settings.userName = [user] { return std::optional<std::string>(user); };
  return settings;
}

std::vector<fs::path> BadSiblings(const fs::path& file) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) {
    if (entry.path().extension() == ".bad") out.push_back(entry.path());
  }
  return out;
}

TEST(InsecureKeychainBackend, AFreshStoreIsEmptyWithoutAnErrorAndOwnerOnly) {
  CapturedLog log;
  const TempDir dir;
  const mode_t previous = ::umask(0);
  InsecureKeychainBackend store(dir.path(), As("alice"));
  EXPECT_EQ(store.getName(), "linux-fallback");
  EXPECT_TRUE(store.isAvailable());
  EXPECT_EQ(store.getPassword("S", "A"), std::nullopt);
  ::umask(previous);
  EXPECT_TRUE(log.messages(Level::ERROR).empty());
  ASSERT_TRUE(fs::exists(store.secureSettingsFile()));
  EXPECT_EQ(fs::file_size(store.secureSettingsFile()), 16u);  // the encrypted {}
  struct stat info {};
  ASSERT_EQ(::stat(store.secureSettingsFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(store.secureSettingsFile().string() + ".tmp"));
  EXPECT_EQ(store.getPassword("S", "A"), std::nullopt);
  EXPECT_TRUE(log.allText().empty());
}

TEST(InsecureKeychainBackend, TheFileIsTheCompactJsonUnderTheDerivedKey) {
  const TempDir dir;
  InsecureKeychainBackend store(dir.path(), As("alice"));
  store.setPassword("S", "A", "x");
  store.setPassword("S", "B", "y");
  store.setPassword("R", "A", "");
  store.setPassword("S", "A", "x2");  // replaced in place: keys keep their order
  EXPECT_EQ(store.getPassword("S", "A"), std::optional<std::string>("x2"));
  EXPECT_EQ(store.getPassword("S", "B"), std::optional<std::string>("y"));
  EXPECT_EQ(store.getPassword("R", "A"), std::optional<std::string>(""));  // stored, not removed
  EXPECT_EQ(store.getPassword("R", "B"), std::nullopt);

  // Independent of our code: the key from openssl's PBKDF2, the plaintext from openssl's AES.
  const InsecureStoreSettings settings;
  const std::string key =
      CommandOutput("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:alice -kdfopt hexsalt:" +
                    Hex(settings.salt.data(), settings.salt.size()) +
                    " -kdfopt iter:65536 PBKDF2 | tr -d ':\\n' | tr A-F a-f");
  const auto derived = store.deriveKey();
  EXPECT_EQ(key, Hex(derived.data(), derived.size()));
  const std::string plaintext =
      CommandOutput("openssl enc -d -aes-256-cbc -K " + key + " -iv 00000000000000000000000000000000 -in " +
                    store.secureSettingsFile().string());
  EXPECT_EQ(plaintext, R"({"S":{"A":"x2","B":"y"},"R":{"A":""}})");
}

TEST(InsecureKeychainBackend, PassphraseBytesWidenAsSignedCharacters) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"bob", "bob"},
      {"\x80", "\xEF\xBE\x80"},
      {"\xBF", "\xEF\xBE\xBF"},
      {"\xC3\xA9", "\xEF\xBF\x83\xEF\xBE\xA9"},  // é as UTF-8 bytes
      {"\xFF", "\xEF\xBF\xBF"},
  };
  for (const auto& c : cases) EXPECT_EQ(InsecureKeychainBackend::widenedPassphrase(c.in), c.out);
}

TEST(InsecureKeychainBackend, AnUnreadableFileIsMovedAsideAndNoSecretIsLogged) {
  const std::string secret = "s3cr3t-planted-value";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    InsecureStoreSettings readerSettings;
  };
  const Case cases[] = {
      {"another user", [](const fs::path&) {}, As("mallory")},
      {"truncated to 15 bytes", [](const fs::path& f) { fs::resize_file(f, 15); }, As("alice")},
      {"another salt", [](const fs::path&) {}, [] {
         auto s = As("alice");
         s.salt[0] ^= 1;
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    const TempDir dir;
    InsecureKeychainBackend writer(dir.path(), As("alice"));
    writer.setPassword("S", "A", secret);
    c.damage(writer.secureSettingsFile());
    const std::string damaged = ReadBytes(writer.secureSettingsFile());

    InsecureKeychainBackend reader(dir.path(), c.readerSettings);
    EXPECT_EQ(reader.getPassword("S", "A"), std::nullopt);
    const auto* line = log.find("Error while decrypting. Reset secure settings and general password");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->level, Level::ERROR);
    const auto bad = BadSiblings(writer.secureSettingsFile());
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_EQ(ReadBytes(bad[0]), damaged);  // kept as it was, for a later recovery
    EXPECT_EQ(reader.getPassword("S", "A"), std::nullopt);
    EXPECT_EQ(BadSiblings(writer.secureSettingsFile()).size(), 1u);  // the new empty store reads cleanly
    EXPECT_EQ(log.allText().find(secret), std::string::npos);
  }
}

TEST(InsecureKeychainBackend, LenientTextIsReadAndAServiceThatIsNotAnObjectRefusesWrites) {
  CapturedLog log;
  const TempDir dir;
  InsecureKeychainBackend store(dir.path(), As("alice"));
  const auto key = store.deriveKey();
  std::ofstream(store.secureSettingsFile(), std::ios::binary)
      << InsecureKeychainBackend::encrypt(R"({S:{A:bare},T:"text"})", key);
  EXPECT_EQ(store.getPassword("S", "A"), std::optional<std::string>("bare"));
  EXPECT_EQ(store.getPassword("T", "A"), std::nullopt);
  const std::string before = ReadBytes(store.secureSettingsFile());
  store.setPassword("T", "A", "v");
  EXPECT_EQ(log.messages(Level::ERROR), std::vector<std::string>{"Failed to write secure settings"});
  EXPECT_EQ(ReadBytes(store.secureSettingsFile()), before);
}

}  // namespace
}  // namespace app::keychain::testing
