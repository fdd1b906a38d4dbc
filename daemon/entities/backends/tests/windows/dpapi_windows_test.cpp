// The data protection calls of the key store through Crypt32 itself: small and large values come back
// whole, the blob does not hold the value in the clear, and another entropy cannot read it. And the
// back end this system chooses: the key store, read-falling back to the Credential Manager. And a key
// store that cannot be read at the start: never written over.

#include "daemon/entities/backends/selection.h"
#include "daemon/entities/backends/windows_credentials.h"
#include "daemon/entities/backends/windows_dpapi.h"
#include "kernel/base/errors.h"
#include "kernel/base/native_text.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace app::keychain {
namespace {

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

bool holds(const std::vector<uint8_t>& haystack, const std::vector<uint8_t>& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST(WindowsDataProtection, SmallAndLargeValuesComeBackWholeAndAreNotKeptInTheClear) {
  const auto protection = DataProtection::native();
  const auto entropy = bytesOf(DpapiSettings{}.entropy);
  std::mt19937 random(11);
  std::vector<uint8_t> large(256 * 1024);
  std::generate(large.begin(), large.end(), [&] { return static_cast<uint8_t>(random()); });
  for (const auto& value : {bytesOf("s3cr\xc3\xa9t"), bytesOf(std::string(5000, 'k')), large}) {
    const auto blob = protection->protect(value, entropy);
    EXPECT_FALSE(holds(blob, std::vector<uint8_t>(value.begin(), value.begin() + std::min<size_t>(value.size(), 64))));
    EXPECT_EQ(protection->unprotect(blob, entropy), value) << value.size();
  }
}

TEST(WindowsDataProtection, AnotherEntropyCannotReadTheValue) {
  const auto protection = DataProtection::native();
  const auto blob = protection->protect(bytesOf("private key"), bytesOf(DpapiSettings{}.entropy));
  EXPECT_THROW(protection->unprotect(blob, bytesOf("00000000-0000-0000-0000-000000000000")), quill::util::IllegalStateException);
  EXPECT_THROW(protection->unprotect(bytesOf("not a blob"), bytesOf(DpapiSettings{}.entropy)), quill::util::IllegalStateException);
}

std::string contentOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(WindowsKeychainChoice, TheKeyStoreKeepsALargeSecretProtectedAndTheCredentialManagerIsReadBehindIt) {
  namespace fs = std::filesystem;
  const std::string tag = std::to_string(std::random_device()());
  const fs::path data = fs::temp_directory_path() / ("velmora-keystore-" + tag);
  const std::string service = "velmora-test-" + tag;
  std::mt19937 random(5);
  std::string large(200 * 1024, ' ');
  std::generate(large.begin(), large.end(), [&] { return static_cast<char>('!' + random() % 90); });

  const auto chosen = KeychainBackendFuncs::selectBackend(data);
  ASSERT_EQ(chosen->getName(), kWindowsDpapi);
  chosen->setPassword(service, "large", large);
  const std::string store = contentOf(data / "keystore.json");
  EXPECT_FALSE(store.empty());
  EXPECT_EQ(store.find(large.substr(0, 64)), std::string::npos);
  // A second choice reads the store afresh.
  EXPECT_EQ(KeychainBackendFuncs::selectBackend(data)->getPassword(service, "large"), large);

  WindowsKeychainBackend credentials(CredAdvapi32::native(), [] { return std::optional<std::string>("tester"); }, true);
  credentials.setPassword(service, "older", "kept by the credential manager");
  EXPECT_EQ(chosen->getPassword(service, "older"), "kept by the credential manager");
  // A removal reaches both stores.
  chosen->setPassword(service, "older", "");
  chosen->setPassword(service, "large", "");
  EXPECT_EQ(credentials.getPassword(service, "older"), std::nullopt);
  EXPECT_EQ(KeychainBackendFuncs::selectBackend(data)->getPassword(service, "large"), std::nullopt);
  std::error_code ignored;
  fs::remove_all(data, ignored);
}

// A fresh data directory in the program's temporary folder, removed at the end.
class DataDirectory {
 public:
  DataDirectory()
      : path_(std::filesystem::temp_directory_path() / quill::util::PathOfUtf8("velmora-keystore-" + std::to_string(std::random_device()()))) {
    std::filesystem::create_directories(path_);
  }
  ~DataDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path store() const { return path_ / "keystore.json"; }
  // What the key store has set aside beside it.
  std::vector<std::filesystem::path> setAside() const {
    std::vector<std::filesystem::path> out;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      if (entry.path().filename() != "keystore.json") out.push_back(entry.path());
    }
    return out;
  }

 private:
  std::filesystem::path path_;
};

TEST(WindowsDpapiKeyStore, AStoreThatDoesNotDecodeIsKeptAsideWithItsBytes) {
  const DataDirectory data;
  const std::string bytes = R"({"credentials":{"S":{"A":"eA=="}},"extra":1})";
  std::ofstream(data.store(), std::ios::binary) << bytes;
  WindowsDpapiBackend store(data.path(), DataProtection::native());
  const auto kept = data.setAside();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(quill::util::Utf8OfPath(kept[0].filename()).rfind("keystore.json.", 0), 0u);
  EXPECT_EQ(contentOf(kept[0]), bytes);
  store.setPassword("T", "B", "new");
  EXPECT_EQ(WindowsDpapiBackend(data.path(), DataProtection::native()).getPassword("T", "B"), "new");
  EXPECT_EQ(data.setAside(), kept);
  EXPECT_EQ(contentOf(kept[0]), bytes);
}

TEST(WindowsDpapiKeyStore, AStoreHeldByAnotherProgramIsNotWrittenOverAndIsReadOnceFree) {
  const DataDirectory data;
  WindowsDpapiBackend(data.path(), DataProtection::native()).setPassword("S", "A", "kept");
  const std::string bytes = contentOf(data.store());
  // Held as another program may hold it: shared with no one, not even for a move.
  HANDLE held = CreateFileW(data.store().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE) << GetLastError();
  const HANDLE second = CreateFileW(data.store().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (second != INVALID_HANDLE_VALUE) {
    CloseHandle(second);
    CloseHandle(held);
    GTEST_SKIP() << "this system opens a file that another handle holds without sharing";
  }

  WindowsDpapiBackend store(data.path(), DataProtection::native());
  EXPECT_EQ(store.getPassword("S", "A"), std::nullopt);
  EXPECT_THROW(store.setPassword("T", "B", "new"), quill::util::IOException);
  CloseHandle(held);
  EXPECT_EQ(contentOf(data.store()), bytes);
  EXPECT_TRUE(data.setAside().empty());

  store.setPassword("U", "C", "x");
  EXPECT_TRUE(data.setAside().empty());
  WindowsDpapiBackend restarted(data.path(), DataProtection::native());
  for (auto* backend : {&store, &restarted}) {
    EXPECT_EQ(backend->getPassword("S", "A"), "kept");
    EXPECT_EQ(backend->getPassword("T", "B"), "new");
    EXPECT_EQ(backend->getPassword("U", "C"), "x");
  }
}

}  // namespace
}  // namespace app::keychain
