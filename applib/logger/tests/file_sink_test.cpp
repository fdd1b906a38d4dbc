// The log file sinks over real files: opened through their path whatever letters (or, on POSIX, bytes)
// its folders hold, appended to, rolled by size into numbered files.

#include "applib/logger/logger.h"
#include "kernel/base/errors.h"
#include "kernel/base/native_text.h"

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace app::logger {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each record is its text and a line feed.
void write(spdlog::sinks::sink& sink, const std::string& text) {
  sink.log(spdlog::details::log_msg(spdlog::string_view_t(), spdlog::level::info, spdlog::string_view_t(text)));
  sink.flush();
}

spdlog::sink_ptr plain(spdlog::sink_ptr sink) {
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::utc, "\n"));
  return sink;
}

class FileSinkTest : public ::testing::Test {
 protected:
  FileSinkTest() : root_(fs::temp_directory_path() / quill::util::PathOfUtf8("applib-logger-" + std::to_string(std::random_device()()))) {
    fs::create_directories(root_);
  }
  ~FileSinkTest() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path root_;
};

TEST_F(FileSinkTest, FoldersOfAnyNameAreMadeAndTheFileIsAppendedTo) {
  std::vector<std::string> names = {"plain", "Jörg Жук 李", "José"};
#if !defined(_WIN32)
  names.push_back("latin-1 J\xf6rg \xff");  // not UTF-8: bytes are names here
#endif
  for (const std::string& name : names) {
    const fs::path folder = root_ / quill::util::PathOfUtf8(name);
    const fs::path file = folder / quill::util::PathOfUtf8("logs " + name) / "app.log";
    write(*plain(fileSink(file)), "first");
    write(*plain(fileSink(file)), "second");
    EXPECT_EQ(contentOf(file), "first\nsecond\n") << name;
    std::vector<std::string> listed;
    for (const auto& entry : fs::directory_iterator(root_)) listed.push_back(quill::util::Utf8OfPath(entry.path().filename()));
    EXPECT_NE(std::find(listed.begin(), listed.end(), name), listed.end()) << name;
  }
}

TEST_F(FileSinkTest, ARollingFileRollsBeforeARecordWouldTakeItPastItsSize) {
  const fs::path folder = root_ / quill::util::PathOfUtf8("Жук");
  const fs::path file = folder / "app.log";
  const auto numbered = [&](int index) { return folder / ("app." + std::to_string(index) + ".log"); };
  {
    auto sink = plain(rollingFileSink(file, 12, 2));
    write(*sink, "aaaaa");  // 6 bytes with its line end
    write(*sink, "bbbbb");  // 12: still fits
    EXPECT_FALSE(fs::exists(numbered(1)));
    write(*sink, "ccccc");
    EXPECT_EQ(contentOf(numbered(1)), "aaaaa\nbbbbb\n");
    EXPECT_EQ(contentOf(file), "ccccc\n");
    write(*sink, "a record longer than the size");  // rolled in front of it, then taken whole
    EXPECT_EQ(contentOf(numbered(2)), "aaaaa\nbbbbb\n");
    EXPECT_EQ(contentOf(numbered(1)), "ccccc\n");
    EXPECT_EQ(contentOf(file), "a record longer than the size\n");
    write(*sink, "ddddd");  // the oldest content goes
    write(*sink, "eeeee");
    EXPECT_EQ(contentOf(numbered(2)), "ccccc\n");
    EXPECT_EQ(contentOf(numbered(1)), "a record longer than the size\n");
    EXPECT_EQ(contentOf(file), "ddddd\neeeee\n");
    EXPECT_FALSE(fs::exists(numbered(3)));
  }
  // A new sink counts what the file holds already.
  auto again = plain(rollingFileSink(file, 12, 2));
  write(*again, "fffff");
  EXPECT_EQ(contentOf(file), "fffff\n");
  EXPECT_EQ(contentOf(numbered(1)), "ddddd\neeeee\n");
}

// An empty file never rolls: a record longer than the size, on a full disk alike, goes to it.
TEST_F(FileSinkTest, AnEmptyRollingFileTakesARecordLongerThanItsSize) {
  const fs::path file = root_ / "app.log";
  auto sink = plain(rollingFileSink(file, 4, 2));
  write(*sink, "longer");
  EXPECT_EQ(contentOf(file), "longer\n");
  EXPECT_FALSE(fs::exists(root_ / "app.1.log"));
}

TEST_F(FileSinkTest, AFileThatCannotBeOpenedIsRaised) {
  const fs::path file = root_ / quill::util::PathOfUtf8("李.log");
  fs::create_directories(file);  // a folder where the file should be
  EXPECT_THROW(fileSink(file), quill::util::IOException);
  EXPECT_THROW(rollingFileSink(file, 100, 1), quill::util::IOException);
  EXPECT_THROW(rollingFileSink(root_ / "other.log", 0, 1), quill::util::IllegalArgumentException);
}

}  // namespace
}  // namespace app::logger
