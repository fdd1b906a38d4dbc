#include "applib/json/json_files.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <fstream>
#include <random>
#include <sstream>

namespace app::libraries::ex::serialization::json {
namespace {
namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("applib-json-" + std::to_string(std::random_device()()));
    ASSERT_TRUE(fs::create_directory(dir)) << dir;
  }
  void TearDown() override {
    fs::permissions(dir, fs::perms::owner_all);
    fs::remove_all(dir);
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir;
};

using WriteJsonSafelyTest = TempDir;

TEST_F(WriteJsonSafelyTest, WritesThroughSiblingAndLeavesNoTemporary) {
  write(dir / "db.json", "{\"old\":true}");
  writeJsonSafely(dir / "db.json", nlohmann::json{{"a", 1}});
  EXPECT_EQ(read(dir / "db.json"), "{\"a\":1}");
  EXPECT_EQ(names(), std::vector<std::string>{"db.json"});
}

TEST_F(WriteJsonSafelyTest, LongerLeftoverTemporaryDoesNotSurvive) {
  write(temporarySibling(dir / "db.json"), std::string(4096, 'x'));
  writeJsonSafely(dir / "db.json", nlohmann::ordered_json{{"z", 1}, {"a", 2}});
  EXPECT_EQ(read(dir / "db.json"), "{\"z\":1,\"a\":2}");
}

TEST_F(WriteJsonSafelyTest, CreatesMissingDirectories) {
  const auto target = dir / "tendril" / "deep" / "db.json";
  writeJsonSafely(target, nlohmann::json::array({1, 2}), 2);
  EXPECT_EQ(read(target), "[\n  1,\n  2\n]");
}

TEST_F(WriteJsonSafelyTest, TargetsWithTheSameStemUseDifferentTemporaries) {
  EXPECT_NE(temporarySibling(dir / "db.json"), temporarySibling(dir / "db.txt"));
  EXPECT_EQ(temporarySibling(dir / "db.json").parent_path(), dir);
  EXPECT_NE(temporarySibling(dir / "config"), dir / "config");
}

TEST_F(WriteJsonSafelyTest, FailedEncodingKeepsTheTarget) {
  write(dir / "db.json", "old");
  EXPECT_THROW(writeJsonSafely(dir / "db.json", [](std::ostream&) { throw std::runtime_error("encode"); }),
               std::runtime_error);
  EXPECT_EQ(read(dir / "db.json"), "old");
}

TEST_F(WriteJsonSafelyTest, FailedMoveNeverDeletesTheTarget) {
  // A directory in the target's place makes every rename fail; it must still be there afterwards.
  fs::create_directory(dir / "db.json");
  write(dir / "db.json" / "inside", "kept");
  EXPECT_THROW(writeJsonSafely(dir / "db.json", nlohmann::json{{"new", 1}}), IoException);
  EXPECT_EQ(read(dir / "db.json" / "inside"), "kept");
  EXPECT_EQ(read(temporarySibling(dir / "db.json")), "{\"new\":1}");
}

TEST_F(WriteJsonSafelyTest, UnwritableDirectoryFailsWithIoError) {
#if defined(_WIN32)
  GTEST_SKIP() << "a directory's read-only attribute does not keep files from being made in it on Windows";
#else
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
#endif
  fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_THROW(writeJsonSafely(dir / "db.json", nlohmann::json{}), IoException);
}

TEST_F(WriteJsonSafelyTest, PathWithoutParentFails) {
  EXPECT_THROW(writeJsonSafely("db.json", nlohmann::json{}), quill::util::IllegalArgumentException);
}

using AtomicMoveTest = TempDir;

TEST_F(AtomicMoveTest, ReplacesTargetAndReturnsIt) {
  write(dir / "process_info.json.inprogress", "new");
  write(dir / "process_info.json", "old");
  EXPECT_EQ(atomicMoveTo(dir / "process_info.json.inprogress", dir / "process_info.json"), dir / "process_info.json");
  EXPECT_EQ(read(dir / "process_info.json"), "new");
  EXPECT_FALSE(fs::exists(dir / "process_info.json.inprogress"));
}

TEST_F(AtomicMoveTest, BothAttemptsFailingReportsFirstWithSecondSuppressed) {
  try {
    atomicMoveTo(dir / "missing", dir / "target");
    FAIL();
  } catch (const AtomicMoveException& e) {
    EXPECT_NE(quill::util::FindCause<fs::filesystem_error>(e.cause()), nullptr);
    ASSERT_EQ(e.suppressed().size(), 1u);
    EXPECT_NE(quill::util::FindCause<fs::filesystem_error>(e.suppressed()[0]), nullptr);
  }
}

TEST(PathSerializerTest, RoundTripsAndRejectsNonStrings) {
  const fs::path path = "/home/u/My Apps/ide";
  EXPECT_EQ(PathSerializer::encode(path), nlohmann::json("/home/u/My Apps/ide"));
  EXPECT_EQ(PathSerializer::decode(PathSerializer::encode(path)), path);
  EXPECT_THROW(PathSerializer::decode(nlohmann::json(3)), quill::util::IllegalArgumentException);
  EXPECT_THROW(PathSerializer::decode(nlohmann::json(std::string("a\0b", 3))), quill::util::IllegalArgumentException);
}

}  // namespace
}  // namespace app::libraries::ex::serialization::json
