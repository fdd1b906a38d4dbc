// Which processes run from a directory, and ending them: real child processes in a temporary bundle.

#include "daemon/core/installation/running_processes.h"

#include "applib/logger/recording_logger.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

extern char** environ;

namespace app::daemon::installation {
namespace {

namespace fs = std::filesystem;
using app::logger::Level;
using app::os::Os;

TEST(RunningProcesses, IsRunningFromFollowsEachSystemsPathRules) {
  struct Case {
    std::optional<std::string> command;
    const char* root;
    Os os;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"c:\\bundles\\CURRENT\\velmorad\\velmorad.exe", "C:\\Bundles\\current", Os::Windows, true},
      {"C:\\Bundles\\current-old\\tool.exe", "C:\\Bundles\\current", Os::Windows, false},
      {"C:\\Bundles\\current", "C:\\Bundles\\current", Os::Windows, false},
      {"C:\\anything\\x.exe", "C:\\", Os::Windows, true},
      {"\\\\server\\share\\bundle\\x.exe", "\\\\server\\share\\bundle", Os::Windows, true},
      {"bin\\x.exe", "bin", Os::Windows, false},
      {"/usr/bin/x", "/", Os::Linux, false},
      {"/opt/bundles/x", "/opt/Bundles", Os::Linux, false},
      {"/opt/b\\x", "/opt/b\\", Os::Linux, false},
      {"/opt/b/c/x", "/opt/b//", Os::Linux, true},
      {std::nullopt, "/opt/b", Os::Linux, false},
      {"relative/x", "relative", Os::Mac, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunningProcessesFuncs::isRunningFrom(c.command, c.root, c.os), c.expected)
        << c.command.value_or("null") << " under " << c.root;
  }
}

class SpawnedProcess {
 public:
  // `program` with a shell body; SIGTERM ignored when asked.
  SpawnedProcess(const fs::path& program, const std::string& script) {
    std::string binary = program.string();
    std::string flag = "-c";
    std::string body = script;
    char* argv[] = {binary.data(), flag.data(), body.data(), nullptr};
    posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv, environ);
  }
  ~SpawnedProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class TempBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/rp-XXXXXX";
    root_ = ::mkdtemp(pattern);
    fs::create_directories(root_ / "bin");
    fs::copy_file("/bin/sh", root_ / "bin" / "sh");
  }
  void TearDown() override { fs::remove_all(root_); }
  // posix_spawn returns once the child has executed the program.
  static bool runsFrom(pid_t pid, const fs::path& exe) {
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error) == exe;
  }
  fs::path root_;
  std::shared_ptr<app::logger::RecordingLogger> logger_ = std::make_shared<app::logger::RecordingLogger>();
};

TEST_F(TempBundle, FindsAndEndsTheProcessesThatRunFromTheDirectoryOnly) {
  // The trap makes the polite request fail, so only the forced end stops it.
  SpawnedProcess stubborn(root_ / "bin" / "sh", "trap '' TERM; while :; do sleep 1; done");
  SpawnedProcess outsider("/bin/sh", "while :; do sleep 1; done");
  ASSERT_TRUE(runsFrom(stubborn.pid(), root_ / "bin" / "sh"));

  const auto found = RunningProcessesFuncs::processesRunningUnder(root_, logger_);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid(), stubborn.pid());

  const std::string description = RunningProcessesFuncs::describe(found[0]);
  const auto survivors = RunningProcessesFuncs::terminateProcessesRunningUnder(root_, logger_);
  EXPECT_TRUE(survivors.empty());
  EXPECT_EQ(logger_->messages(Level::INFO),
            std::vector<std::string>({"Stopping 1 process(es) that run from " + root_.string() + ":\n" + description,
                                      "Forcibly terminated " + description}));
  EXPECT_EQ(::kill(outsider.pid(), 0), 0) << "a process from elsewhere was ended";
}

TEST_F(TempBundle, NothingRunsFromADirectoryWithoutProcesses) {
  EXPECT_TRUE(RunningProcessesFuncs::terminateProcessesRunningUnder(root_, logger_).empty());
  EXPECT_TRUE(logger_->records.empty());
}

TEST_F(TempBundle, TerminateAnswersTrueAtThePoliteRequestAndNeverSignalsIdsBelowOne) {
  SpawnedProcess polite("/bin/sh", "while :; do sleep 1; done");
  const auto handle = runtime::ProcessHandle::of(polite.pid());
  ASSERT_TRUE(handle);
  EXPECT_TRUE(RunningProcessesFuncs::terminate(*handle, logger_, "the main process " + std::to_string(polite.pid())));
  EXPECT_EQ(logger_->messages(Level::INFO), std::vector<std::string>({"Terminated the main process " + std::to_string(polite.pid())}));
  EXPECT_FALSE(runtime::ProcessHandle::of(0));
  EXPECT_FALSE(runtime::ProcessHandle::of(-1));
}

TEST(RunningProcessesRefusal, ARootDirectoryIsNeverSearchedForProcessesToEnd) {
  auto logger = std::make_shared<app::logger::RecordingLogger>();
  EXPECT_TRUE(RunningProcessesFuncs::terminateProcessesRunningUnder("/", logger).empty());
  const auto warnings = logger->messages(Level::WARN);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Refusing to touch /: it is a file-system root; no process is ended");
}

}  // namespace
}  // namespace app::daemon::installation
