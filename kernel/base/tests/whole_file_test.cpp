#include "kernel/base/whole_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace {

namespace fs = std::filesystem;
using quill::util::FileReadException;
using quill::util::ReadWholeFile;

class WholeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("whole-file-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  fs::path dir_;
};

TEST_F(WholeFile, ReadsEveryByteOfFilesAroundTheBufferSize) {
  for (const size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{3 * 65536 + 17}}) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) % 256);
    EXPECT_EQ(ReadWholeFile(write("f" + std::to_string(size), bytes)), bytes) << size;
  }
}

// A file whose size says nothing of its bytes (the kernel's files report none) is still read to its end.
TEST_F(WholeFile, ReadsAFileWhoseSizeIsNoneToItsEnd) {
  ASSERT_EQ(fs::file_size("/proc/self/status"), 0u);
  const std::string status = ReadWholeFile("/proc/self/status");
  EXPECT_EQ(status.rfind("Name:", 0), 0u) << status;
  EXPECT_NE(status.find("\nPid:"), std::string::npos);
}

TEST_F(WholeFile, FailuresTellMissingFromUnreadableAndNameThePath) {
  const fs::path missing = dir_ / "absent";
  try {
    ReadWholeFile(missing);
    FAIL() << "no failure for a missing file";
  } catch (const FileReadException& failure) {
    EXPECT_TRUE(failure.missing());
    EXPECT_FALSE(failure.opened());
    EXPECT_EQ(std::string(failure.what()), missing.string() + ": " + std::make_error_code(std::errc::no_such_file_or_directory).message());
  }
  try {
    ReadWholeFile(dir_);
    FAIL() << "no failure for a directory";
  } catch (const quill::util::IOException& failure) {
    const auto& read = dynamic_cast<const FileReadException&>(failure);
    EXPECT_FALSE(read.missing());
#if defined(_WIN32)
    // Windows refuses to open a directory as a file; POSIX opens it and refuses the read.
    EXPECT_EQ(read.code(), std::errc::permission_denied);
    EXPECT_FALSE(read.opened());
#else
    EXPECT_EQ(read.code(), std::errc::is_a_directory);
    EXPECT_TRUE(read.opened());
#endif
  }
}

}  // namespace
