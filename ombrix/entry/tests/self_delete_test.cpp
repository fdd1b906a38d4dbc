#include "ombrix/entry/lifecycle/random_text.h"
#include "ombrix/entry/lifecycle/self_delete.h"
#include "ombrix/entry/tests/process_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace ombrix::lifecycle {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class SelfDeleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("self-delete-" + RandomText(12));
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Copies the probe program into `directory` as "ombrix" and runs it there.
  testing::RunResult RunProbeIn(const fs::path& directory) {
    fs::create_directories(directory);
    const fs::path copy = directory / "ombrix";
    fs::copy_file(fs::read_symlink("/proc/self/exe").parent_path() / "ombrix_self_delete_probe", copy);
    fs::permissions(copy, fs::perms::owner_all);
    return testing::Run(copy.string(), {});
  }
  static void Touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }

  fs::path root_;
};

TEST_F(SelfDeleteTest, RemovesTheWholeDeploymentDirectory) {
  const fs::path deployment = root_ / "ombrix-1.4";
  Touch(deployment / ".extracted");
  Touch(deployment / "lib" / "deep" / "data.bin");
  Touch(root_ / "outside" / "kept");
  fs::create_directories(deployment);
  fs::create_directory_symlink(root_ / "outside", deployment / "link-to-outside");

  const auto result = RunProbeIn(deployment);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(fs::exists(deployment));
  EXPECT_TRUE(fs::exists(root_ / "outside" / "kept"));  // links are removed, never followed
  EXPECT_THAT(result.err, HasSubstr(" INFO ombrix::os_extension Self-deletion binary=\"" + (deployment / "ombrix").string() + "\"\n"));
  EXPECT_THAT(result.err, ::testing::Not(HasSubstr("ERROR")));
}

TEST_F(SelfDeleteTest, LeavesOtherDirectoriesInPlace) {
  const std::pair<const char*, bool> layouts[] = {
      {"ombrix-1.4", false},  // versioned, without the extraction marker
      {"agent", true},        // marker, but not a versioned agent directory
      {"ombrix-", true},      // no version
  };
  for (const auto& [name, with_marker] : layouts) {
    const fs::path directory = root_ / name;
    Touch(directory / "unrelated.txt");
    if (with_marker) Touch(directory / ".extracted");
    const auto result = RunProbeIn(directory);
    EXPECT_EQ(result.status, 0) << name;
    EXPECT_FALSE(fs::exists(directory / "ombrix")) << name;  // the binary itself is still removed
    EXPECT_TRUE(fs::exists(directory / "unrelated.txt")) << name;
    EXPECT_THAT(result.err, HasSubstr(" WARN ombrix::os_extension Leaving the directory of the Ombrix binary in place"))
        << name;
    EXPECT_THAT(result.err, HasSubstr("directory=\"" + directory.string() + "\"")) << name;
  }
}

// The real program: a TCP server started with --self-delete-on-exit, stopped once it serves.
class ProgramSelfDeleteTest : public SelfDeleteTest {
 protected:
  testing::RunResult ServeAndStop(const fs::path& directory) {
    fs::create_directories(directory);
    const fs::path copy = directory / "ombrix";
    fs::copy_file(testing::OmbrixBinary(), copy);
    const std::string script =
        "\"$0\" grpc-server --address 127.0.0.1 --json-output --self-delete-on-exit >\"$1\" 2>&1 & agent=$!\n"
        "i=0; until grep -q '~OUTPUT' \"$1\"; do i=$((i+1)); [ $i -gt 200 ] && break; sleep 0.05; done\n"
        "kill -TERM $agent; wait $agent; status=$?; cat \"$1\"; exit $status\n";
    return testing::Run("/bin/sh", {"-c", script, copy.string(), (root_ / "agent.out").string()});
  }
};

TEST_F(ProgramSelfDeleteTest, StoppedServerRemovesItsDeploymentDirectory) {
  const fs::path deployment = root_ / "ombrix-0.9";
  Touch(deployment / ".extracted");
  Touch(deployment / "bin" / "helper");
  const auto result = ServeAndStop(deployment);
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_THAT(result.out, HasSubstr("~OUTPUT: {\"remote_port\":"));
  EXPECT_THAT(result.out, HasSubstr(" INFO ombrix::os_extension Self-deletion binary="));
  EXPECT_FALSE(fs::exists(deployment));
}

TEST_F(ProgramSelfDeleteTest, StoppedServerLeavesAnotherDirectoryInPlace) {
  const fs::path directory = root_ / "ombrix-0.9";  // versioned, but no extraction marker
  Touch(directory / "notes.txt");
  const auto result = ServeAndStop(directory);
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_FALSE(fs::exists(directory / "ombrix"));
  EXPECT_TRUE(fs::exists(directory / "notes.txt"));
  EXPECT_THAT(result.out, HasSubstr(" WARN ombrix::os_extension Leaving the directory of the Ombrix binary in place"));
  EXPECT_THAT(result.out, ::testing::Not(HasSubstr("ERROR")));
}

TEST_F(SelfDeleteTest, MissingExecutableIsReportedAndDirectoryUntouched) {
  const fs::path deployment = root_ / "ombrix-2.0";
  Touch(deployment / ".extracted");
  const std::string missing = (deployment / "gone").string();
  const auto failure = SelfDeleteExecutable(missing);
  ASSERT_TRUE(failure.has_value());
  EXPECT_STREQ(failure->kind(), "NotFound");
  EXPECT_EQ(std::string(failure->what()), "Failed to delete \"" + missing + "\": No such file or directory (os error 2)");
  EXPECT_EQ(failure->DebugForm(),
            "Custom { kind: NotFound, error: \"Failed to delete \\\"" + missing + "\\\": No such file or directory (os error 2)\" }");
  EXPECT_TRUE(fs::exists(deployment / ".extracted"));
}

TEST(RandomText, LengthAndAlphabet) {
  EXPECT_EQ(RandomText(0), "");
  for (size_t length : {1u, 8u, 59u, 1000u}) {
    const std::string text = RandomText(length);
    ASSERT_EQ(text.size(), length);
    for (char c : text) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << c;
  }
  EXPECT_NE(RandomText(59), RandomText(59));
  std::set<char> seen;
  for (char c : RandomText(5000)) seen.insert(c);
  EXPECT_EQ(seen.size(), 36u);  // every character of the alphabet turns up
}

}  // namespace
}  // namespace ombrix::lifecycle
