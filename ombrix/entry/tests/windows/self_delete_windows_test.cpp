// The self-deletion of the Windows build, run by a probe program on a copy of itself: the running
// program's file goes, and with it a deployment directory, while other directories stay.

#include "kernel/base/native_text.h"
#include "ombrix/entry/lifecycle/random_text.h"
#include "kernel/base/tests/windows_program_runs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>

namespace ombrix::lifecycle {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

using quill::testing::OwnDirectory;
using quill::testing::ProgramRun;
using quill::testing::RunProgram;

class SelfDeleteWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / quill::util::PathOfUtf8("self-delete-" + RandomText(12));
    fs::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  ProgramRun RunProbeIn(const fs::path& directory) {
    fs::create_directories(directory);
    fs::copy_file(OwnDirectory() / "ombrix_self_delete_probe.exe", directory / "ombrix.exe");
    return RunProgram(directory / "ombrix.exe");
  }
  // Whether this system deletes the file of a running program: Wine refuses it for a mapped image.
  static bool DeletesRunningPrograms(const ProgramRun& run) {
    return run.err.find("Failed to delete") == std::string::npos || run.err.find("(os error 5)") == std::string::npos;
  }
  static void Touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }
  fs::path root_;
};

TEST_F(SelfDeleteWindowsTest, RemovesTheRunningProgramAndItsDeploymentDirectory) {
  const fs::path deployment = root_ / "ombrix-1.4";
  Touch(deployment / ".extracted");
  Touch(deployment / "lib" / "deep" / "data.bin");
  const ProgramRun run = RunProbeIn(deployment);
  EXPECT_EQ(run.status, 0u) << run.err;
  if (!DeletesRunningPrograms(run)) {
    EXPECT_TRUE(fs::exists(deployment / "ombrix.exe")) << "a refused deletion leaves the program as it was";
    EXPECT_TRUE(fs::exists(deployment / "lib" / "deep" / "data.bin")) << "the directory goes only after the program";
    GTEST_SKIP() << "this system refuses to delete the file of a running program: " << run.err;
  }
  EXPECT_THAT(run.err, HasSubstr("Self-deletion"));
  EXPECT_THAT(run.err, ::testing::Not(HasSubstr("ERROR"))) << run.err;
  EXPECT_FALSE(fs::exists(deployment / "ombrix.exe"));
  EXPECT_FALSE(fs::exists(deployment));
}

TEST_F(SelfDeleteWindowsTest, LeavesADirectoryWithoutTheDeploymentLayout) {
  const fs::path other = root_ / "tools";
  Touch(other / "kept.txt");
  const ProgramRun run = RunProbeIn(other);
  EXPECT_EQ(run.status, 0u) << run.err;
  if (!DeletesRunningPrograms(run)) GTEST_SKIP() << "this system refuses to delete the file of a running program: " << run.err;
  EXPECT_THAT(run.err, HasSubstr("Leaving the directory of the Ombrix binary in place"));
  EXPECT_FALSE(fs::exists(other / "ombrix.exe"));
  EXPECT_TRUE(fs::exists(other / "kept.txt"));
}

}  // namespace
}  // namespace ombrix::lifecycle
