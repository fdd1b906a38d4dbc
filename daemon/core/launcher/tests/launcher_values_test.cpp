// The launcher's pure pieces: its arguments, the recovery rule, the request bodies of the command
// modes and the debugger environment handed to the daemon.

#include "daemon/core/launcher/installation_funcs.h"
#include "daemon/core/launcher/launch_args.h"
#include "daemon/core/launcher/launcher.h"
#include "daemon/core/launcher/modes.h"
#include "daemon/core/launcher/recovery.h"

#include "applib/logger/recording_logger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "kernel/runtime/runtime.h"

namespace app::daemon::launcher {
namespace {

using namespace std::chrono_literals;
using app::daemon::runtime::StartupPhase;

class Recorded : public ::testing::Test {
 protected:
  void SetUp() override { handle_.emplace(app::logger::Companion::instance()->setGlobalDelegate(recorder_)); }
  void TearDown() override { handle_.reset(); }
  std::shared_ptr<app::logger::RecordingLogger> recorder_ = std::make_shared<app::logger::RecordingLogger>();
  std::optional<app::logger::DelegateHandle> handle_;
};

TEST_F(Recorded, LaunchArgsAcceptTheOneOptionAndRejectEverythingElse) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> text;  // none: rejected
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, "LaunchArgs(requiredVersion=null)", ""},
      {{"--require-version", "0.9.10154"}, "LaunchArgs(requiredVersion=0.9.10154)", ""},
      {{"--require-version", "  2.5 "}, "LaunchArgs(requiredVersion=2.5.0)", ""},
      {{"--require-version", "2.5-eap"}, "LaunchArgs(requiredVersion=2.5.0-EAP)", ""},
      {{"--require-version", "1.0", "--require-version", "2.0"}, "LaunchArgs(requiredVersion=2.0.0)", ""},
      {{"--require-version", "2"}, std::nullopt, "Invalid version format: 2"},
      {{"--require-version", "1.2.3.4"}, std::nullopt, "Invalid version format: 1.2.3.4"},
      {{"--require-version", "1.x"}, std::nullopt, "Invalid version format: 1.x"},
      {{"--require-version", "2.5-"}, std::nullopt, "Invalid version format: 2.5-"},
      {{"--require-version", "1.0", "--verbose"}, std::nullopt, "Unknown argument: --verbose"},
      {{"--REQUIRE-VERSION", "1.0"}, std::nullopt, "Unknown argument: --REQUIRE-VERSION"},
      {{"--require-version"}, std::nullopt, "--require-version requires an argument"},
      {{"--require-version", "--require-version"}, std::nullopt, "Invalid version format: --require-version"},
  };
  for (const auto& c : cases) {
    recorder_->records.clear();
    const auto parsed = LaunchArgs::parse(c.args);
    ASSERT_EQ(parsed.has_value(), c.text.has_value()) << (c.args.empty() ? "" : c.args.back());
    if (parsed) {
      EXPECT_EQ(parsed->text(), *c.text);
    }
    const auto errors = recorder_->messages(app::logger::Level::ERROR);
    EXPECT_EQ(errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
  }
}

TEST(Recovery, TheRecordedPhaseAndTheAgesDecideWhetherAHungDaemonIsEnded) {
  const auto T = 30s;
  struct Case {
    StartupPhase phase;
    std::chrono::nanoseconds reported;
    std::optional<std::chrono::nanoseconds> os;
    bool kill;
    std::string start;  // the start of the message; empty: nothing logged
  };
  const std::vector<Case> cases = {
      {StartupPhase::SERVER_STARTING, 40s, 1s, true, "Main process did not become responsive in 30s: "},
      {StartupPhase::CONFIGURING, 2s, 31s, true, "Main process is frozen and did not become responsive in 30s (OS process age 31s): "},
      {StartupPhase::CONFIGURING, 2s, 29s, false, ""},
      {StartupPhase::CONFIGURING, 30s, 30s, false, ""},
      {StartupPhase::LOCK_ACQUIRED, 2s, std::nullopt, false, ""},
      {StartupPhase::SERVER_STARTED, 0s, 10s, false, "Main process server started but does not respond (OS process age 10s), giving it until 30s: "},
      {StartupPhase::SERVER_STARTED, 0s, std::nullopt, true, "Main process server started but does not respond (OS process age null): "},
      {StartupPhase::SERVER_STARTED, 0s, 31s, true, "Main process server started but does not respond (OS process age 31s): "},
      {StartupPhase::SERVER_RESTARTING, 100s, 100s, false, "Main process is restarting, not killing while it does not respond: "},
  };
  for (const auto& c : cases) {
    const runtime::DaemonStartupProcessInfo info{"0.9.10154", 42, "42:boot:7", c.reported.count(), c.phase};
    const auto verdict = RecoveryFuncs::judge(info, c.os, T);
    EXPECT_EQ(verdict.kill, c.kill) << info.text();
    if (c.start.empty()) {
      EXPECT_FALSE(verdict.message) << *verdict.message;
    } else {
      ASSERT_TRUE(verdict.message) << info.text();
      EXPECT_EQ(*verdict.message, c.start + info.text());
      EXPECT_EQ(verdict.level, c.kill ? app::logger::Level::WARN : app::logger::Level::DEBUG);
    }
  }
}

TEST_F(Recorded, AShutdownRequestThatReachesNobodyIsNotAcceptedAndLoggedAtDebugLevel) {
  const std::string socket = "/tmp/no-daemon-" + std::to_string(::getpid()) + ".sock";
  const bool accepted = quill::runtime::RunBlocking([&]() -> Task<bool> { co_return co_await ShutdownFuncs::requestShutdownSafe(socket); });
  EXPECT_FALSE(accepted);
  EXPECT_EQ(recorder_->messages(app::logger::Level::DEBUG), std::vector<std::string>({"POST /internal/shutdown failed"}));
  EXPECT_TRUE(recorder_->messages(app::logger::Level::WARN).empty());
}

TEST(InstalledExecutable, RealPathsAreCompared) {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/ie-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  fs::create_directories(root / "current" / "velmorad" / "bin");
  const fs::path installed = root / "current" / "velmorad" / "bin" / "velmorad";
  std::ofstream(installed) << "x";
  fs::create_symlink(installed, root / "link");
  fs::copy_file(installed, root / "copy");
  EXPECT_TRUE(InstallationFuncs::isSameExecutable(root / "link", installed));
  EXPECT_TRUE(InstallationFuncs::isSameExecutable(root / "current" / "velmorad" / ".." / "velmorad" / "bin" / "velmorad", installed));
  EXPECT_FALSE(InstallationFuncs::isSameExecutable(root / "copy", installed));
  EXPECT_FALSE(InstallationFuncs::isSameExecutable(installed, root / "missing"));
  fs::remove_all(root);
}

// Two files whose names differ only in letter case are one file where the system ignores case.
TEST(InstalledExecutable, LetterCaseCountsExceptOnWindows) {
  namespace fs = std::filesystem;
  char pattern[] = "/tmp/ie-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  std::ofstream(root / "velmorad.exe") << "x";
  std::ofstream(root / "VELMORAD.EXE") << "x";
  for (const auto& [os, same] : {std::pair{app::os::Os::Windows, true}, {app::os::Os::Linux, false}, {app::os::Os::Mac, false}}) {
    EXPECT_EQ(InstallationFuncs::isSameExecutable(root / "VELMORAD.EXE", root / "velmorad.exe", os), same) << static_cast<int>(os);
  }
  EXPECT_FALSE(InstallationFuncs::isSameExecutable(root / "velmorad.exe", root / "other.exe", app::os::Os::Windows));
  fs::remove_all(root);
}

TEST(CommandModeBodies, TheLinkIsAJsonStringInTheFixedFraming) {
  EXPECT_EQ(HandleUri::requestBody("velmora://open?t=1"), "{\"uri\": \"velmora://open?t=1\"}");
  const std::string hostile = "velmora://x\"}, \"uri\": \"evil\\";
  const auto parsed = nlohmann::json::parse(HandleUri::requestBody(hostile));
  EXPECT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed.at("uri"), hostile);
  EXPECT_EQ(SshAskpass::requestBody("s-1", "Enter passphrase for key"), R"({"sessionId":"s-1","prompt":"Enter passphrase for key"})");
}

TEST(CommandModeBodies, TheLoggedLinkDropsUserInformationQueryAndFragment) {
  EXPECT_EQ(HandleUri::loggableForm("velmora://me:secret@host:8080/open/x?token=abc#frag"), "velmora://host:8080/open/x");
  EXPECT_EQ(HandleUri::loggableForm("/bare/path"), "/bare/path");
  EXPECT_FALSE(HandleUri::loggableForm("velmora://open x"));
  EXPECT_FALSE(HandleUri::loggableForm("velmora://\"quoted\""));
}

TEST(DebugEnvironment, TheDaemonGetsTheMainProcessPortOrZero) {
  struct Case {
    std::optional<std::string> debugPort;
    std::optional<std::string> mainPort;
    std::optional<std::string> handed;  // the daemon's VELMORAD_DEBUG_PORT
    bool suspends;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, false},
      {std::nullopt, "5005", "5005", true},
      {"6006", "5005", "5005", true},
      {"6006", std::nullopt, "0", false},
      {std::nullopt, "0", "0", false},
      {std::nullopt, "abc", "abc", false},
  };
  for (const auto& c : cases) {
    const auto set = [](const char* name, const std::optional<std::string>& value) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    };
    set("VELMORAD_DEBUG_PORT", c.debugPort);
    set("VELMORAD_MAIN_PROCESS_DEBUG_PORT", c.mainPort);
    std::map<std::string, std::string> environment{{"VELMORAD_MAIN_PROCESS_DEBUG_PORT", c.mainPort.value_or("")}, {"PATH", "/bin"}};
    if (!c.mainPort) environment.erase("VELMORAD_MAIN_PROCESS_DEBUG_PORT");
    Launcher::applyDebugEnvironment(environment);
    EXPECT_EQ(environment.count("VELMORAD_MAIN_PROCESS_DEBUG_PORT"), 0u);
    const auto found = environment.find("VELMORAD_DEBUG_PORT");
    EXPECT_EQ(found == environment.end() ? std::nullopt : std::optional(found->second), c.handed);
    EXPECT_EQ(Launcher::mainProcessWillSuspend(), c.suspends) << c.mainPort.value_or("none");
    // The ordered form handed to LaunchServices: the variables keep their places, the port comes last.
    std::vector<std::pair<std::string, std::string>> ordered{{"PATH", "/bin"}, {"HOME", "/h"}};
    if (c.mainPort) ordered.insert(ordered.begin() + 1, {"VELMORAD_MAIN_PROCESS_DEBUG_PORT", *c.mainPort});
    Launcher::applyDebugEnvironment(ordered);
    std::vector<std::pair<std::string, std::string>> expected{{"PATH", "/bin"}, {"HOME", "/h"}};
    if (c.handed) expected.emplace_back("VELMORAD_DEBUG_PORT", *c.handed);
    EXPECT_EQ(ordered, expected) << c.mainPort.value_or("none");
  }
  ::unsetenv("VELMORAD_DEBUG_PORT");
  ::unsetenv("VELMORAD_MAIN_PROCESS_DEBUG_PORT");
}

}  // namespace
}  // namespace app::daemon::launcher
