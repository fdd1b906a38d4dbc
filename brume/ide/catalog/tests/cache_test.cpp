// Cache names computed independently, the cache's files and their safety checks, strict base64 and
// the choice between bundles and JSON.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#ifdef _WIN32
#include "brume/ide/tests/windows/windows_test_support.h"
#endif

#include "brume/ide/catalog/cache.h"
#include "brume/ide/catalog/error.h"
#include "zip_fixtures.h"

using namespace brume::catalog;
using namespace brume::catalog::testing;

namespace {

std::string sha256_hex(const std::string& text) {
  unsigned char d[32];
  unsigned n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned char c : d) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
  return out;
}

template <class F>
std::string fault_of(F&& f) {
  try {
    f();
  } catch (const CatalogError& e) {
    return e.text();
  }
  return "(no fault)";
}

const char* kRegistry = R"({"version":"1","agents":[{"id":"a","name":"A","version":"1","description":"d","distribution":{"npx":{"package":"p"}}}]})";

// A cache two directories below a fresh one that were not there before, holding one entry.
struct WrittenEntry {
  TempDir dir;
  const std::string cache = text_of(dir.path / "a" / "cache");
  const RegistrySource source = RemoteSource{"https://r", RegistryFormat::Json};
  const RegistryDocument doc = decode_registry(kRegistry).document;
#ifdef _WIN32
  const std::string file = cache + "\\" + cache_entry_name(source);
#else
  const std::string file = cache + "/" + cache_entry_name(source);
#endif
  WrittenEntry() {
    EXPECT_EQ(read_cache_entry(cache, source), std::nullopt);
    write_cache_entry(cache, source, doc);
  }
};

// Deleting takes the entry away, and deleting an entry that is not there is no fault.
void expect_deletes(const WrittenEntry& entry) {
  std::filesystem::remove(path_of(entry.file));
  delete_cache_entry(entry.cache, entry.source);  // none there: deleted
  write_cache_entry(entry.cache, entry.source, entry.doc);
  delete_cache_entry(entry.cache, entry.source);
  EXPECT_FALSE(std::filesystem::exists(path_of(entry.file)));
}

}  // namespace

TEST(Cache, EntryNamesAreTheDigestOfTheSourceText) {
  const RegistrySource remote = RemoteSource{"https://r.example/registry.zip", RegistryFormat::SignedZip};
  EXPECT_EQ(cache_entry_name(remote), "registry-" + sha256_hex("Remote(url=https://r.example/registry.zip, format=SIGNED_ZIP)") + ".json");
  EXPECT_NE(cache_entry_name(RemoteSource{"u", RegistryFormat::Json}), cache_entry_name(RemoteSource{"u", RegistryFormat::Auto}));
  EXPECT_EQ(source_text(LocalSource{"/x"}), "Local(path=/x)");
  EXPECT_EQ(source_text(InlineSource{"{}"}), "Inline(json={})");
  EXPECT_EQ(source_text(UnavailableSource{}), "Unavailable");
  EXPECT_EQ(source_text(PendingRegionSource{}), "PendingRegion");
}

#ifdef _WIN32
TEST(Cache, WritesReadsAndDeletesInDirectoriesItCreates) {
  const WrittenEntry entry;
  const auto& [dir, cache, source, doc, file] = entry;
  // The directories the cache made and its file are the user's alone (where the system keeps access lists).
  brume::core::windows_tests::expect_owner_only((dir.path / "a").wstring(), 0x1301FF);
  brume::core::windows_tests::expect_owner_only((dir.path / "a" / "cache").wstring(), 0x1301FF);
  brume::core::windows_tests::expect_owner_only((dir.path / "a" / "cache" / cache_entry_name(source)).wstring(), 0x13019F);
  EXPECT_EQ(read_file(path_of(file)), kRegistry);
  EXPECT_EQ(read_cache_entry(cache, source), doc);
  EXPECT_EQ(read_cache_entry(cache + "\\", source), doc) << "a directory given with its separator";
  write_file(path_of(file), "[]");
  EXPECT_EQ(fault_of([&] { read_cache_entry(cache, source); }),
            "cannot decode " + file + ": the registry is not valid: invalid type: sequence, expected a JSON object at line 1 column 2");
  std::filesystem::remove(path_of(file));
  std::filesystem::create_directory(path_of(file));
  EXPECT_EQ(fault_of([&] { read_cache_entry(cache, source); }).rfind("cannot read " + file + ": ", 0), 0u);
  expect_deletes(entry);
  write_file(dir.path / "plain", "x");
  const std::string under_file = text_of(dir.path / "plain" / "c");
  EXPECT_EQ(fault_of([&] { write_cache_entry(under_file, source, doc); }).rfind("cannot create " + under_file + ": ", 0), 0u);
}
#else
TEST(Cache, WritesReadsAndDeletesOwnerOnlyFiles) {
  const WrittenEntry entry;
  const auto& [dir, cache, source, doc, file] = entry;
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(file), kRegistry);
  EXPECT_EQ(read_cache_entry(cache, source), doc);

  ::chmod(file.c_str(), 0620);
  EXPECT_EQ(fault_of([&] { read_cache_entry(cache, source); }), "cannot read " + file + ": the cache entry is writable by group or others");
  ::chmod(file.c_str(), 0600);
  write_file(file, "[]");
  EXPECT_EQ(fault_of([&] { read_cache_entry(cache, source); }),
            "cannot decode " + file + ": the registry is not valid: invalid type: sequence, expected a JSON object at line 1 column 2");
  std::filesystem::remove(file);
  std::filesystem::create_symlink(dir.path / "elsewhere", file);
  write_file(dir.path / "elsewhere", kRegistry);
  EXPECT_NE(fault_of([&] { read_cache_entry(cache, source); }).find("cannot read " + file + ": "), std::string::npos);
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_EQ(fault_of([&] { read_cache_entry(cache, source); }), "cannot read " + file + ": the cache entry is not a regular file");
  std::filesystem::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(fault_of([&] { read_cache_entry(cache, source); }), "cannot read " + file + ": the cache entry is not a regular file");
  expect_deletes(entry);
  write_file(dir.path / "plain", "x");
  EXPECT_EQ(fault_of([&] { write_cache_entry(text_of(dir.path / "plain" / "c"), source, doc); }),
            "cannot create " + text_of(dir.path / "plain" / "c") + ": Not a directory (os error 20)");
}
#endif

TEST(Base64, AcceptsOnlyCanonicalPaddedText) {
  EXPECT_EQ(decode_base64_strict(""), "");
  EXPECT_EQ(decode_base64_strict("TWFu"), "Man");
  EXPECT_EQ(decode_base64_strict("TWE="), "Ma");
  EXPECT_EQ(decode_base64_strict("TQ=="), "M");
  EXPECT_EQ(decode_base64_strict("+/+/"), "\xfb\xff\xbf");
  for (const char* bad : {"TWE", "TW=u", "TQ=A", "TR==", "TWF=", "T$Fu", "TWFu\n", "-_-_", "=AAA"})
    EXPECT_THROW(decode_base64_strict(bad), CatalogError) << bad;
}

TEST(RegistryBytes, AutoTakesBundlesByTheirMagic) {
  const brume::pgp::PublicKey no_key;
  EXPECT_EQ(handle_registry_bytes(RegistryFormat::Auto, kRegistry, no_key).document.agents.size(), 1u);
  EXPECT_EQ(handle_registry_bytes(RegistryFormat::Json, kRegistry, no_key).document.agents.size(), 1u);
  EXPECT_EQ(fault_of([&] { handle_registry_bytes(RegistryFormat::Auto, "PK", no_key); }),
            "the registry bundle is not a ZIP archive: it has less than 22 bytes");
  EXPECT_EQ(fault_of([&] { handle_registry_bytes(RegistryFormat::SignedZip, kRegistry, no_key); }),
            "the registry bundle is not a ZIP archive without a comment: its last 22 bytes are no end of central directory record");
  EXPECT_EQ(fault_of([&] { handle_registry_bytes(RegistryFormat::Json, "P", no_key); }),
            "the registry is not valid: expected value at line 1 column 1");
}
