// velmorad.exe under Wine, whose processes all hold a full elevated token: `run` refuses it with exit
// code 82. Wine keeps every other token at High integrity with the Administrators group enabled too (the
// linked one, and the one the launcher's de-elevation makes), which the privilege check counts as
// elevated; so the de-elevated start-ups go as far as that and then skip with the reason. The start-up
// past the check runs in the startup folder's own Windows test. The user's folders (LOCALAPPDATA, TEMP)
// hold letters inside and outside the ANSI code page, as a profile folder may.

#include "kernel/base/tests/windows_program_runs.h"
#include "daemon/os/platform/windows_deelevation.h"
#include "kernel/base/native_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quill::testing::OwnDirectory;
using quill::testing::ProgramOutput;
using quill::testing::ProgramRun;
using quill::testing::ProgramStart;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr DWORD kElevatedPrivileges = 82;
constexpr DWORD kServerStartFailure = 86;
constexpr DWORD kInvalidArguments = 92;
constexpr DWORD kUnknownLocation = 93;
constexpr DWORD kDeElevationFailure = 101;
constexpr DWORD kNoWaitLimit = 120000;  // a hung daemon fails the test instead of the whole run

fs::path Daemon() { return OwnDirectory().parent_path() / "bin" / "velmorad.exe"; }
fs::path Bundled(const char* program) { return OwnDirectory().parent_path() / "bundle" / "velmorad" / "bin" / program; }

std::string ContentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A fresh folder standing for the user's LOCALAPPDATA and TEMP, removed at the end.
class UserFolders {
 public:
  UserFolders() {
    std::random_device random;
    // Short enough for the socket's address (108 bytes of UTF-8) below the profile's temporary folder.
    root_ = fs::temp_directory_path() / (L"vrun-" + std::to_wstring(random() % 100000));
    fs::create_directories(local());
    fs::create_directories(temp());
    // No error report leaves this machine.
    fs::create_directories(daemonFolder() / "data");
    std::ofstream(daemonFolder() / "data" / "static_config.json") << R"({"observability.corvane.reporting": "off"})";
  }
  ~UserFolders() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path local() const { return root_ / L"local Jörg Жук 李"; }
  fs::path temp() const { return root_ / L"t李"; }
  fs::path daemonFolder() const { return local() / "Velmora" / "Daemon"; }
  fs::path installedBin() const { return daemonFolder() / "bundles" / "current" / "velmorad" / "bin"; }

  // LOCALAPPDATA, TEMP and TMP naming the two folders.
  std::map<std::wstring, std::wstring> variables() const {
    return {{L"LOCALAPPDATA", local().wstring()}, {L"TEMP", temp().wstring()}, {L"TMP", temp().wstring()}};
  }

 private:
  fs::path root_;
};

// `program` with this process's own (elevated) token, its output and errors to `output`.
ProgramRun RunProgram(const fs::path& program, const std::wstring& arguments, const UserFolders& folders, const fs::path& output) {
  return quill::testing::RunProgram(program, arguments, ProgramStart{folders.variables(), ProgramOutput::File, output, kNoWaitLimit});
}

// Started with this process's own (elevated) token.
ProgramRun RunDaemon(const std::wstring& arguments, const UserFolders& folders) {
  return quill::testing::RunProgram(Daemon(), arguments, ProgramStart{folders.variables(), ProgramOutput::Inherited, {}, kNoWaitLimit});
}

constexpr const char* kWineKeepsTokensHigh =
    "this system keeps the de-elevated token at High integrity with the Administrators group enabled (Wine does "
    "so with every token), which the privilege check refuses";

// A primary token made the way the launcher de-elevates itself, or null with the reason.
HANDLE DeElevatedPrimaryToken(std::string& why) {
  namespace platform = app::daemon::os::platform;
  const auto windows = platform::nativeWindows();
  auto handles = platform::DeElevationTokenFuncs::openTokenHandles(*windows.advapi32);
  if (!handles) {
    why = kWineKeepsTokensHigh;
    return nullptr;
  }
  HANDLE primary = nullptr;
  DuplicateTokenEx(reinterpret_cast<HANDLE>(handles->processCreationToken), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                   TokenPrimary, &primary);
  handles->close(*windows.advapi32);
  if (!primary) why = "DuplicateTokenEx failed: " + std::to_string(GetLastError());
  return primary;
}

ProgramRun RunDaemonLimited(HANDLE token, const std::wstring& arguments, const UserFolders& folders) {
  std::wstring command = L"\"" + Daemon().wstring() + L"\" " + arguments;
  std::wstring environment = quill::testing::EnvironmentBlockWith(folders.variables());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (!CreateProcessAsUserW(token, nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                            environment.data(), nullptr, &startup, &child)) {
    ADD_FAILURE() << "CreateProcessAsUserW failed: " << GetLastError();
    return {};
  }
  return quill::testing::AwaitProgram(child, kNoWaitLimit);
}

// The log files of one mode ("daemon", "handle-uri", ...), one after the other.
std::string LogsOf(const UserFolders& folders, const std::string& mode) {
  std::string text;
  std::error_code missing;
  for (const auto& entry : fs::directory_iterator(folders.daemonFolder() / "logs", missing)) {
    if (quill::util::Utf8OfPath(entry.path().filename()).rfind(mode + "-", 0) == 0) text += ContentOf(entry.path());
  }
  return text;
}

std::string DaemonLogs(const UserFolders& folders) { return LogsOf(folders, "daemon"); }

bool ProcessIsElevated() {
  HANDLE own = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool got = GetTokenInformation(own, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(own);
  return got && elevation.TokenIsElevated;
}

TEST(VelmoradOnWindows, RunIsRefusedWithAnElevatedToken) {
  if (!ProcessIsElevated()) GTEST_SKIP() << "this process's token is not elevated: nothing to refuse";
  UserFolders folders;
  const ProgramRun run = RunDaemon(L"run", folders);
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.status, kElevatedPrivileges);
  EXPECT_FALSE(fs::exists(folders.daemonFolder() / "data" / "pid"));
}

TEST(VelmoradOnWindows, RunWithADeElevatedTokenStartsUpToTheListener) {
  std::string why;
  HANDLE token = DeElevatedPrimaryToken(why);
  if (!token) GTEST_SKIP() << why;
  UserFolders folders;
  const ProgramRun run = RunDaemonLimited(token, L"run", folders);
  CloseHandle(token);
  ASSERT_TRUE(run.ended);
  if (run.status == kElevatedPrivileges) GTEST_SKIP() << kWineKeepsTokensHigh;
  const std::string logs = DaemonLogs(folders);
  if (run.status == 0) GTEST_SKIP() << "this system serves AF_UNIX sockets: the listener opened";
  EXPECT_EQ(run.status, kServerStartFailure) << logs;
  for (const char* folder : {"data", "logs", "cache"}) EXPECT_TRUE(fs::is_directory(folders.daemonFolder() / folder)) << folder;
  // The socket lies in the user's temporary folder, and the log names it where the listener failed.
  EXPECT_THAT(logs, HasSubstr("Starting the daemon server at " + quill::util::Utf8OfPath(folders.temp() / "velmorad-")));
}

// The launcher run from the build's bundle installs it, then starts `run` de-elevated.
TEST(VelmoradOnWindows, TheLauncherInstallsItsBundleThenRelaunchesTheDaemonDeElevated) {
  UserFolders folders;
  const fs::path output = folders.temp() / "launcher.out";
  const ProgramRun run = RunProgram(Bundled("velmorad.exe"), L"", folders, output);
  ASSERT_TRUE(run.ended);
  const std::string said = ContentOf(output);
  const fs::path installed = folders.daemonFolder() / "bundles" / "current" / "velmorad" / "bin";
  EXPECT_TRUE(fs::exists(installed / "velmorad.exe")) << said;
  EXPECT_TRUE(fs::exists(installed / "askpass.exe")) << said;
  EXPECT_THAT(said, HasSubstr("Preparing to launch a de-elevated process"));
  if (said.find("De-elevation failed: token is still high integrity") != std::string::npos) {
    EXPECT_EQ(run.status, kDeElevationFailure);
    EXPECT_THAT(said, HasSubstr("Failed to start de-elevated daemon process"));
    GTEST_SKIP() << kWineKeepsTokensHigh << ": the relaunch ends before CreateProcessWithTokenW";
  }
  EXPECT_THAT(said, HasSubstr("Successfully de-elevated: spawned non-elevated process"));
}

// The URI hand-off runs only from the installed copy: another copy is refused with 93, naming the
// installed program; the installed one, in a folder of those letters, passes the check and goes on to
// read its URI (refused here for its scheme, before any daemon is started).
TEST(VelmoradOnWindows, TheUriHandOffRunsFromTheInstalledCopyOnly) {
  UserFolders folders;
  const fs::path output = folders.temp() / "handle-uri.out";
  const ProgramRun other = RunProgram(Bundled("velmorad.exe"), L"handleUri other://x", folders, output);
  ASSERT_TRUE(other.ended);
  EXPECT_EQ(other.status, kUnknownLocation) << ContentOf(output);
  EXPECT_THAT(LogsOf(folders, "handle-uri"),
              HasSubstr("The daemon must be run from " + quill::util::Utf8OfPath(folders.installedBin() / "velmorad.exe")));

  fs::create_directories(folders.installedBin());
  for (const char* program : {"velmorad.exe", "askpass.exe"}) fs::copy_file(Bundled(program), folders.installedBin() / program);
  fs::remove_all(folders.daemonFolder() / "logs");
  const ProgramRun installed = RunProgram(folders.installedBin() / "velmorad.exe", L"handleUri other://x", folders, output);
  ASSERT_TRUE(installed.ended);
  const std::string logs = LogsOf(folders, "handle-uri");
  EXPECT_EQ(installed.status, kInvalidArguments) << logs << ContentOf(output);
  EXPECT_THAT(logs, Not(HasSubstr("The daemon must be run from")));
  EXPECT_THAT(logs, HasSubstr("Unsupported URI scheme 'other'. Expecting 'velmora'"));
}

}  // namespace
