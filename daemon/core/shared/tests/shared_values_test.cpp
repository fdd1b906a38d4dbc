// Exit codes, switches, the socket path rules and the launcher output record.

#include "daemon/core/shared/bundle.h"
#include "daemon/core/shared/exit_code.h"
#include "daemon/core/shared/features.h"
#include "daemon/core/shared/launcher_output.h"
#include "daemon/core/shared/paths.h"
#include "daemon/core/shared/process_token.h"
#include "daemon/core/shared/socket_path.h"
#include "daemon/core/shared/tests/temp_dir.h"
#include "kernel/base/errors.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace app::daemon::shared {
namespace {

namespace fs = std::filesystem;
using app::daemon::testing::TempDir;
using namespace std::chrono_literals;

TEST(DaemonExitCode, TextForms) {
  const std::pair<int, const char*> cases[] = {{0, "SUCCESS (0)"},   {83, "IDLE_EXIT (83)"},
                                               {89, "MAIN_PROCESS_INFO_FAILURE (89)"},
                                               {101, "DE_ELEVATION_FAILURE (101)"}, {90, "UNKNOWN_EXIT_CODE (90)"},
                                               {-1, "UNKNOWN_EXIT_CODE (-1)"}};
  for (const auto& [code, text] : cases) EXPECT_EQ(DaemonExitCode(code).toString(), text);
  EXPECT_EQ(DaemonExitCode(83), DaemonExitCode::Main::IDLE_EXIT);
  EXPECT_NE(DaemonExitCode(83), DaemonExitCode::Main::SHUTDOWN);
}

TEST(DaemonExitCode, ExitProcessGivesTheCodeToTheParent) {
  EXPECT_EXIT(DaemonExitCodeFuncs::exitProcess(DaemonExitCode::Main::SHUTDOWN), ::testing::ExitedWithCode(88), "");
}

// Each row sets its own variable, so the once-read holders are not involved.
TEST(EnvironmentSwitches, BooleansAndMillisecondsAsATable) {
  struct Row {
    const char* value;  // nullptr: unset
    bool boolean;       // envBoolean with default true
    long long millis;   // envDurationMs with default 500 ms
  };
  const Row rows[] = {
      {nullptr, true, 500},
      {"false", false, 500},
      {"true", true, 500},
      {"False", true, 500},
      {"0", true, 0},
      {"", true, 500},
      {" true", true, 500},
      {"TRUE", true, 500},
      {"250", true, 250},
      {"250ms", true, 500},
      {"0.5", true, 500},
      {"-5", true, -5},
      {"+2000", true, 2000},
      {"9223372036854775807", true, 9223372036854},  // clamped to what nanoseconds hold
      {"9223372036854775808", true, 500},           // one past the 64-bit range
      {"1 000", true, 500},
      {"+", true, 500},
  };
  int n = 0;
  for (const auto& row : rows) {
    const std::string name = "VELMORA_TEST_SWITCH_" + std::to_string(n++);
    if (row.value) ::setenv(name.c_str(), row.value, 1);
    EXPECT_EQ(FeaturesFuncs::envBoolean(name.c_str(), true), row.boolean) << (row.value ? row.value : "unset");
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(FeaturesFuncs::envDurationMs(name.c_str(), 500ms)).count(),
              row.millis)
        << (row.value ? row.value : "unset");
  }
}

TEST(EnvironmentSwitches, AreReadOnceAndKept) {
  ::setenv(FeaturesFuncs::ENV_VELMORA_DAEMON_STARTUP_HEARTBEAT_INTERVAL_MS, "250", 1);
  EXPECT_EQ(FeaturesFuncs::daemonStartupHeartbeatInterval(), 250ms);
  ::setenv(FeaturesFuncs::ENV_VELMORA_DAEMON_STARTUP_HEARTBEAT_INTERVAL_MS, "900", 1);
  EXPECT_EQ(FeaturesFuncs::daemonStartupHeartbeatInterval(), 250ms);
  EXPECT_EQ(FeaturesFuncs::daemonStartupTimeout(), 30s);
  EXPECT_EQ(TestFeaturesFuncs::serverStartupDelay(), 0ns);
}

TEST(DaemonSocket, StableHashIsTheFirstHalfOfSha256) {
  EXPECT_EQ(DaemonSocket::stableHash(""), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(DaemonSocket::stableHash("abc"), "ba7816bf8f01cfea414140de5dae2223");
}

TEST(DaemonSocket, PrivateDirectoryIsCreatedOwnerOnlyAndForeignOnesAreRefused) {
  const TempDir dir("vs-");
  const fs::path fresh = dir.path() / "fresh";
  DaemonSocket::ensurePrivateDirectory(fresh);
  struct stat info {};
  ASSERT_EQ(::lstat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  DaemonSocket::ensurePrivateDirectory(fresh);  // an existing one of ours is fine

  const fs::path open = dir.path() / "open";
  fs::create_directory(open);
  ::chmod(open.c_str(), 0777);
  EXPECT_THROW(DaemonSocket::ensurePrivateDirectory(open), quill::util::IllegalStateException);

  const fs::path link = dir.path() / "link";
  fs::create_directory_symlink(fresh, link);
  EXPECT_THROW(DaemonSocket::ensurePrivateDirectory(link), quill::util::IllegalStateException);

  const fs::path file = dir.path() / "file";
  std::ofstream(file) << "x";
  EXPECT_THROW(DaemonSocket::ensurePrivateDirectory(file), quill::util::IllegalStateException);
}

TEST(DaemonSocket, SocketDirectoriesAreCreatedOwnerOnly) {
  const TempDir dir("vs-");
  DaemonSocket::createSocketDirectories(dir.path() / "a" / "b" / "qorl");
  for (const auto& created : {dir.path() / "a", dir.path() / "a" / "b"}) {
    struct stat info {};
    ASSERT_EQ(::stat(created.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << created;
  }
}

TEST(DaemonSocket, FallsBackToTheUsersOwnEntryAndFailsWhenNothingFits) {
  const TempDir dir("vs-");
  ::setenv(DaemonPaths::ENV_VELMORA_DAEMON_DATA_DIRECTORY, (dir.path() / "data").c_str(), 1);
  const std::string hash = DaemonSocket::stableHash((dir.path() / "data").string());
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  EXPECT_EQ(DaemonSocket::getSuitableSocketPath("velmorad"), dir.path() / ("velmorad-" + hash));
  // Multi-byte letters count by their UTF-8 bytes: this name fits as characters but not as bytes.
  const std::string runtime = dir.path().string() + "/" + std::string(70, 'x');
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const fs::path own = fs::path("/tmp") / ("velmorad-" + DaemonSocket::userNameHash());
  EXPECT_EQ(DaemonSocket::getSuitableSocketPath("velmorad"), own / ("velmorad-" + hash));
  const std::string wide = "\xc3\xa9";  // é, two bytes
  std::string longName;
  for (int i = 0; i < 20; ++i) longName += wide;  // 20 characters would fit, 40 bytes do not
  EXPECT_THROW(
      {
        try {
          DaemonSocket::getSuitableSocketPath(longName);
        } catch (const quill::util::IllegalStateException& e) {
          EXPECT_EQ(std::string(e.what()), "Failed to find a suitable socket path for socket '" + longName + "'");
          throw;
        }
      },
      quill::util::IllegalStateException);
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv(DaemonPaths::ENV_VELMORA_DAEMON_DATA_DIRECTORY);
}

// The socket path and the snapshot switch are computed once per process, so the text is checked in a
// fresh run of this test program that sets its environment first (whatever ran before in this one).
void checkDebugInfoInThisEnvironment(const fs::path& dir) {
  ::setenv(DaemonPaths::ENV_VELMORA_DAEMON_SOCKET_DIRECTORY, dir.c_str(), 1);
  ::setenv(DaemonPaths::ENV_VELMORA_DAEMON_SNAPSHOT_BASE_PATH, dir.c_str(), 1);
  ::unsetenv(DaemonPaths::ENV_VELMORA_DAEMON_DATA_DIRECTORY);
  const std::string text = DaemonPaths::debugInfo();
  bool ok = text.find("PID:         " + std::to_string(::getpid()) + "\nSocket:      " + (dir / "qorl").string() + "\n") == 0;
  ok = ok && text.find("\nData dir:    " + (dir / "data").string() + "\n") != std::string::npos;
  ok = ok && text.find("\nExecutable:  " + (dir / "bundles/current/velmorad/bin/velmorad").string() + "\n") != std::string::npos;
  ok = ok && std::count(text.begin(), text.end(), '\n') == 7;
  ok = ok && EnvFuncs::isSnapshotEnvironment();
  std::fputs(text.c_str(), stderr);
  std::error_code ignored;
  fs::remove_all(dir, ignored);  // this run's own directory; exit skips its destructor
  std::exit(ok ? 0 : 1);
}

TEST(DaemonPaths, DebugInfoHasEightPaddedLines) {
  const TempDir dir("vs-");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(checkDebugInfoInThisEnvironment(dir.path()), ::testing::ExitedWithCode(0), "");
}

// This system's paths are bytes: a name in any letters, or none (bytes that are not UTF-8), comes back
// from the environment, the rules and the file system exactly as it went in.
TEST(DaemonPaths, NamesKeepTheirBytes) {
  const std::string names[] = {"plain", "Jörg Жук 李", "José", "latin-1 J\xf6rg", "\xff\xfe\x80"};
  const TempDir dir("vs-");
  const char* home = std::getenv("HOME");
  const std::optional<std::string> previousHome = home ? std::optional<std::string>(home) : std::nullopt;
  for (const std::string& name : names) {
    const std::string base = dir.path().native() + "/" + name;
    ::setenv("HOME", base.c_str(), 1);
    EXPECT_EQ(DaemonPaths::userHome().native(), base) << name;
    ::setenv("VELMORA_TEST_PATH", base.c_str(), 1);
    ASSERT_TRUE(DaemonPaths::envPath("VELMORA_TEST_PATH")) << name;
    EXPECT_EQ(DaemonPaths::envPath("VELMORA_TEST_PATH")->native(), base) << name;
    ::setenv("XDG_DATA_HOME", base.c_str(), 1);
    EXPECT_EQ(DaemonPaths::getSystemDaemonDataDirectory().native(), base + "/Velmora/Daemon") << name;
    ::setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
    EXPECT_EQ(DaemonSocket::getSocketBaseDirectory()->native(), base) << name;
    EXPECT_EQ(BundleFuncs::bundleDirectoryOf(base + "/bin/velmorad", app::os::Os::Linux), base) << name;

    DaemonSocket::createSocketDirectories(fs::path(base) / "run" / "qorl");
    std::vector<std::string> made;
    for (const auto& entry : fs::directory_iterator(dir.path())) made.push_back(entry.path().filename().native());
    EXPECT_NE(std::find(made.begin(), made.end(), name), made.end()) << name;
  }
  if (previousHome) ::setenv("HOME", previousHome->c_str(), 1);
  ::unsetenv("VELMORA_TEST_PATH");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(ProcessToken, NamesThisRunOfThisProcess) {
  const auto token = ProcessTokenFuncs::processToken(::getpid());
  ASSERT_TRUE(token);
  EXPECT_EQ(token->rfind(std::to_string(::getpid()) + ":", 0), 0u);
  EXPECT_EQ(ProcessTokenFuncs::currentProcessToken(), token);
  EXPECT_FALSE(ProcessTokenFuncs::processToken(0));
  EXPECT_FALSE(ProcessTokenFuncs::processToken(-1));
}

// A child whose command name holds ") " and more words: the start time still comes from field 22,
// and the boot id keeps its line feed.
TEST(ProcessToken, ReadsTheStartTimeBehindTheLastParenthesis) {
  TempDir dir("vs-");
  const auto program = dir.path() / "a) b c";
  std::filesystem::copy_file("/bin/sleep", program);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl(program.c_str(), program.c_str(), "1000", nullptr);
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  // The exec is done once the kernel names the child after the copied program.
  std::string stat;
  while (stat.find("(a) b c)") == std::string::npos) {
    std::ifstream in("/proc/" + std::to_string(child) + "/stat");
    std::getline(in, stat);
  }
  std::ifstream bootFile("/proc/sys/kernel/random/boot_id");
  const std::string bootId((std::istreambuf_iterator<char>(bootFile)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bootId.back(), '\n');
  std::istringstream fields(stat.substr(stat.find("(a) b c)") + 9));
  std::vector<std::string> rest((std::istream_iterator<std::string>(fields)), std::istream_iterator<std::string>());
  const auto token = ProcessTokenFuncs::processToken(child);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_GE(rest.size(), 20u);
  EXPECT_EQ(token, std::to_string(child) + ":" + bootId + ":" + rest[19]);
  EXPECT_EQ(ProcessTokenFuncs::processToken(child), std::nullopt);  // gone
}

TEST(ProcessToken, PortablePartsOfTheOtherSystems) {
  EXPECT_EQ(ProcessTokenFuncs::fileTimeText(0x01DA0000u, 0x80000001u), "133419141108334593");
  EXPECT_EQ(ProcessTokenFuncs::fileTimeText(0, 0xFFFFFFFFu), "4294967295");
  EXPECT_TRUE(ProcessTokenFuncs::fitsNativePid(2147483647));
  EXPECT_FALSE(ProcessTokenFuncs::fitsNativePid(2147483648));
  EXPECT_FALSE(ProcessTokenFuncs::fitsNativePid(4294967297));
  EXPECT_EQ(ProcessTokenFuncs::bsdStartText(1700000000, 42), "1700000000.000042");
}

TEST(DaemonLauncherOutput, WritesEveryKeyInOrderAndRequiresEveryKey) {
  launcher::DaemonLauncherOutput output{4242, std::nullopt, "1.2.3", "/s", "/b", "/d", "/l", "/c"};
  const std::string text = output.toJson();
  EXPECT_EQ(text, R"({"pid":4242,"processToken":null,"version":"1.2.3","socketPath":"/s","bundlesDirectory":"/b",)"
                  R"("dataDirectory":"/d","logDirectory":"/l","cacheDirectory":"/c"})");
  EXPECT_EQ(launcher::DaemonLauncherOutput::fromJson(text), output);
  auto withToken = output;
  withToken.processToken = "t";
  EXPECT_NE(withToken, output);
  try {
    launcher::DaemonLauncherOutput::fromJson(R"({"pid":1,"processToken":null,"version":"v","socketPath":"s",)"
                                             R"("bundlesDirectory":"b","dataDirectory":"d","logDirectory":"l"})");
    FAIL();
  } catch (const quill::util::IllegalArgumentException& e) {
    EXPECT_NE(std::string(e.what()).find("cacheDirectory"), std::string::npos);
  }
}

}  // namespace
}  // namespace app::daemon::shared
