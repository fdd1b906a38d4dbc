// The product information file: the strict reader over a table of file texts, the record's text form,
// and where the file is found in real installation trees of each system's layout.

#include "daemon/apps/larkspur/product_info.h"
#include "daemon/apps/testsupport/symlinks.h"

#include "kernel/base/errors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace app::daemon::applications::larkspur {
namespace {

namespace fs = std::filesystem;
using app::os::Os;

const std::string kMinimal = R"("name": "Larkspur", "version": "2024.1", "buildNumber": "241.14494", "productCode": "LK")";

std::string object(const std::string& extra) { return "{" + kMinimal + (extra.empty() ? "" : ", " + extra) + "}"; }

TEST(ProductInfoTest, ReadsEveryFieldAndSkipsUnknownKeysAtEveryLevel) {
  const auto info = ProductInfoFuncs::decode(object(
      R"("dataDirectoryName": "Larkspur2024.1", "versionSuffix": null, "productVendor": "Velmora",
         "majorVersionReleaseDate": "20240401", "extra": {"deep": [1, 2]},
         "launch": [{"launcherPath": "bin/larkspur.sh", "os": "Linux"},
                    {"launcherPath": "bin/other", "javaExecutablePath": "runtime/bin/java", "startupWmClass": "lk"}])"));
  const ProductInfo expected{"Larkspur",       "2024.1",   "241.14494", "LK", "Larkspur2024.1",
                             {{"bin/larkspur.sh", std::nullopt, std::nullopt}, {"bin/other", "runtime/bin/java", "lk"}},
                             std::nullopt,     "Velmora", "20240401"};
  EXPECT_EQ(info, expected);
  EXPECT_EQ(quill::records::RecordText(ProductInfoFuncs::decode(object(R"("launch": [{"launcherPath": "a"}])"))),
            "ProductInfo(name=Larkspur, versionPrefix=2024.1, buildNumber=241.14494, productCode=LK, "
            "dataDirectoryName=null, launch=[LaunchMethod(launcherPath=a, javaExecutablePath=null, startupWmClass=null)], "
            "versionSuffix=null, productVendor=null, majorVersionReleaseDate=null)");
}

TEST(ProductInfoTest, LaunchListDefaultsToEmptyButNeverToNull) {
  EXPECT_TRUE(ProductInfoFuncs::decode(object("")).launch.empty());
  EXPECT_TRUE(ProductInfoFuncs::decode(object(R"("launch": [])")).launch.empty());
  EXPECT_THROW(ProductInfoFuncs::decode(object(R"("launch": null)")), SerializationException);
}

TEST(ProductInfoTest, MissingRequiredKeysAreNamed) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"name": "L", "productCode": "LK", "Version": "1"})",
       "Fields [version, buildNumber] are required for type ProductInfo, but they were missing"},
      {object(R"("launch": [{"javaExecutablePath": "j"}])"),
       "Field 'launcherPath' is required for type LaunchMethod, but it was missing"},
  };
  for (const auto& c : cases) {
    try {
      ProductInfoFuncs::decode(c.text);
      ADD_FAILURE() << "read: " << c.text;
    } catch (const MissingFieldException& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

TEST(ProductInfoTest, StrictJsonFailsTheRead) {
  const std::vector<std::string> texts = {
      R"({"name": null, "version": "1", "buildNumber": "1", "productCode": "LK"})",
      R"({"name": "L", "version": "1", "buildNumber": 241.1, "productCode": "LK"})",
      object(R"("dataDirectoryName": 5)"),
      object(R"("launch": {"launcherPath": "a"})"),
      object(R"("launch": ["bin/a"])"),
      object("") + " {}",
      object("") + " 1",
      "{" + kMinimal + ",}",
      "{" + kMinimal + " /* note */}",
      "[" + object("") + "]",
      "",
  };
  for (const auto& text : texts) {
    EXPECT_THROW(ProductInfoFuncs::decode(text), SerializationException) << text;
  }
  EXPECT_NO_THROW(ProductInfoFuncs::decode(" \n" + object("") + "\n\t "));
}

TEST(ProductInfoTest, ProductCodeIsAValueObject) {
  const auto code = ProductInfoFuncs::decodeProductCode(nlohmann::json::parse(R"({"value": "LK", "x": 1})"));
  EXPECT_EQ(code, ProductCode{"LK"});
  EXPECT_NE(code, ProductCode{"lk"});
  EXPECT_EQ(ProductInfoFuncs::encode(code).dump(), R"({"value":"LK"})");
  EXPECT_THROW(ProductInfoFuncs::decodeProductCode(nlohmann::json::parse("{}")), MissingFieldException);
  EXPECT_THROW(ProductInfoFuncs::decodeProductCode(nlohmann::json::parse(R"({"value": null})")), SerializationException);
}

class InstallTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("product-info-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path install(const std::string& name, const std::vector<std::string>& files) {
    const auto dir = root_ / name;
    fs::create_directories(dir);
    for (const auto& file : files) {
      fs::create_directories((dir / file).parent_path());
      std::ofstream(dir / file) << object("");
    }
    return dir;
  }

  fs::path root_;
};

TEST_F(InstallTreeTest, TopFileFirstThenBinPerSystem) {
  const auto both = install("both", {"product-info.json", "bin/product-info.json", "Contents/Resources/product-info.json"});
  const auto binOnly = install("bin-only", {"bin/product-info.json"});
  const auto neither = install("neither", {});
  const auto topOnly = install("top-only", {"product-info.json"});
  for (const Os os : {Os::Windows, Os::Linux}) {
    EXPECT_EQ(LarkspurIdeFuncs::findProductInfoInInstallDir(both, os), both / "product-info.json");
    EXPECT_EQ(LarkspurIdeFuncs::findProductInfoInInstallDir(binOnly, os), binOnly / "bin/product-info.json");
    EXPECT_EQ(LarkspurIdeFuncs::findProductInfoInInstallDir(neither, os), neither / "bin/product-info.json");
  }
  EXPECT_EQ(LarkspurIdeFuncs::findProductInfoInInstallDir(both, Os::Mac), both / "Contents/Resources/product-info.json");
  EXPECT_EQ(LarkspurIdeFuncs::findProductInfoInInstallDir(topOnly, Os::Mac), topOnly / "bin/product-info.json");
  EXPECT_EQ(ProductInfoFuncs::readFile(LarkspurIdeFuncs::findProductInfoInInstallDir(topOnly.string())).buildNumber,
            "241.14494");
}

TEST_F(InstallTreeTest, LinksAreFollowedAndDanglingOnesDoNotCount) {
  const auto real = install("real", {"product-info.json"});
  const auto linked = install("linked", {"bin/product-info.json"});
  if (const auto why = app::daemon::applications::testing::NoSymlinks(root_)) GTEST_SKIP() << *why;
  fs::create_symlink(real / "product-info.json", linked / "product-info.json");
  EXPECT_EQ(LarkspurIdeFuncs::findProductInfoInInstallDir(linked, Os::Linux), linked / "product-info.json");
  const auto dangling = install("dangling", {"bin/product-info.json"});
  fs::create_symlink(root_ / "nowhere.json", dangling / "product-info.json");
  EXPECT_EQ(LarkspurIdeFuncs::findProductInfoInInstallDir(dangling, Os::Linux), dangling / "bin/product-info.json");
  EXPECT_THROW(ProductInfoFuncs::readFile(root_ / "nowhere.json"), quill::util::IOException);
}

}  // namespace
}  // namespace app::daemon::applications::larkspur
