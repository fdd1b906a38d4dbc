// The library as shipped: it embeds no master key unless the build named a key file, never the test
// key, and without a key every downloaded registry fails for the key that is not valid.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "brume/ide/catalog/tests/catalog_ide.h"

namespace brume::catalog::testing {
namespace {

std::string whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ShippedLibrary, NeverHoldsTheTestMasterKey) {
  const char* library = std::getenv("BRUME_IDE_LIBRARY");
  ASSERT_NE(library, nullptr);
  const std::string bytes = whole_file(library);
  ASSERT_FALSE(bytes.empty());
  const std::string key = whole_file(BRUME_IDE_TEST_KEY_FILE);
  // The first line of the armoured key packet.
  const size_t body = key.find("\n\n");
  ASSERT_NE(body, std::string::npos);
  const std::string first_line = key.substr(body + 2, key.find('\n', body + 2) - body - 2);
  ASSERT_GT(first_line.size(), 40u);
  EXPECT_EQ(bytes.find(first_line), std::string::npos);
  if (std::string(BRUME_IDE_SHIPPED_KEY_FILE).empty()) {
    EXPECT_EQ(bytes.find("-----BEGIN PGP PUBLIC KEY BLOCK-----"), std::string::npos);
  }
}

TEST(ShippedLibrary, WithoutAMasterKeyADownloadedRegistryFails) {
  if (!std::string(BRUME_IDE_SHIPPED_KEY_FILE).empty()) GTEST_SKIP() << "this build embeds a master key";
  Ide ide_side;
  const std::string installed = "/tmp/brume-shipped-" + std::to_string(::getpid()) + "/installed.json";
  const std::string uri =
      text_at(ide_side.call("x-brume-ide/acpCatalogOpen", "bmhp-root://", R"("paths":{"installedFile":)" + json::quoted(installed) + "}"),
              {"channel"});
  EXPECT_EQ(ide_side.act(uri, R"({"type":"x-brume-ide/acpReportConfiguration","configuration":{"url":"https://r.test/registry.json"}})"), "");
  EXPECT_EQ(ide_side.act(uri, std::string(R"({"type":"x-brume-ide/acpReportGovernance","governance":)") + kGovernance + "}"), "");
  EXPECT_EQ(ide_side.act(uri, R"({"type":"x-brume-ide/acpStartRuntime"})"), "");
  ide_side.answer_good(ide_side.download_request());
  Value log = ide_side.await([](const Value& m) {
    return text_at(m, {"method"}) == "x-brume-ide/log" && text_at(m, {"params", "category"}) == "acp";
  });
  EXPECT_EQ(text_at(log, {"params", "message"})
                .rfind("The ACP registry fetch failed: the embedded Velmora master key is not valid: the master key is not a "
                       "public key block: ",
                       0),
            0u)
      << json::write(log);
  Value refreshed = ide_side.change("x-brume-ide/acpRegistryRefreshChanged",
                                    [](const Value& a) { return !member(a, {"registryRefresh", "last"})->is_null(); });
  EXPECT_EQ(json::write(*member(refreshed, {"registryRefresh", "last"})), R"({"reason":"other","result":"failed","trigger":"startup"})");
}

}  // namespace
}  // namespace brume::catalog::testing
