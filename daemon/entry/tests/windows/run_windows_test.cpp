// velmorad.exe under Wine, whose processes all hold a full elevated token: `run` refuses it with exit
// code 82; started on the token's linked (limited) token it goes through its start-up into a private
// LOCALAPPDATA and TEMP up to the listener, which Wine cannot open (no AF_UNIX), and ends with the
// server's start failure and a log line that names the socket.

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
using ::testing::HasSubstr;

constexpr DWORD kElevatedPrivileges = 82;
constexpr DWORD kServerStartFailure = 86;
constexpr DWORD kNoWaitLimit = 120000;  // a hung daemon fails the test instead of the whole run

fs::path OwnDirectory() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return fs::path(path).parent_path();
}

fs::path Daemon() { return OwnDirectory().parent_path() / "bin" / "velmorad.exe"; }

std::string ContentOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A fresh folder standing for the user's LOCALAPPDATA and TEMP, removed at the end.
class UserFolders {
 public:
  UserFolders() {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("velmorad-run-" + std::to_string(random()));
    fs::create_directories(local());
    fs::create_directories(temp());
  }
  ~UserFolders() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  fs::path local() const { return root_ / "local"; }
  fs::path temp() const { return root_ / "temp"; }
  fs::path daemonFolder() const { return local() / "Velmora" / "Daemon"; }

  // The process's environment with the two folders in place, as CreateProcess takes it.
  std::wstring environment() const {
    std::map<std::wstring, std::wstring> variables;
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
      const std::wstring text(entry);
      const auto equals = text.find(L'=', 1);
      if (equals != std::wstring::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    FreeEnvironmentStringsW(block);
    for (const auto* name : {L"LOCALAPPDATA", L"TEMP", L"TMP"}) {
      for (auto it = variables.begin(); it != variables.end();) {
        it = _wcsicmp(it->first.c_str(), name) == 0 ? variables.erase(it) : std::next(it);
      }
    }
    variables[L"LOCALAPPDATA"] = local().wstring();
    variables[L"TEMP"] = temp().wstring();
    variables[L"TMP"] = temp().wstring();
    std::wstring out;
    for (const auto& [name, value] : variables) out += name + L"=" + value + L'\0';
    return out + L'\0';
  }

 private:
  fs::path root_;
};

struct DaemonRun {
  DWORD status = 0;
  bool ended = false;
};

DaemonRun Await(PROCESS_INFORMATION child) {
  DaemonRun run;
  run.ended = WaitForSingleObject(child.hProcess, kNoWaitLimit) == WAIT_OBJECT_0;
  if (!run.ended) TerminateProcess(child.hProcess, 1);
  GetExitCodeProcess(child.hProcess, &run.status);
  CloseHandle(child.hProcess);
  CloseHandle(child.hThread);
  return run;
}

std::wstring CommandLine(const std::wstring& arguments) { return L"\"" + Daemon().wstring() + L"\" " + arguments; }

// Started with this process's own (elevated) token.
DaemonRun RunDaemon(const std::wstring& arguments, const UserFolders& folders) {
  std::wstring command = CommandLine(arguments);
  std::wstring environment = folders.environment();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, environment.data(),
                      nullptr, &startup, &child)) {
    ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
    return {};
  }
  return Await(child);
}

// The primary form of this process's linked token, or null when the system gives none.
HANDLE LinkedPrimaryToken(std::string& why) {
  HANDLE own = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &own)) {
    why = "OpenProcessToken failed: " + std::to_string(GetLastError());
    return nullptr;
  }
  TOKEN_LINKED_TOKEN linked{};
  DWORD size = 0;
  const bool got = GetTokenInformation(own, TokenLinkedToken, &linked, sizeof linked, &size);
  const DWORD error = GetLastError();
  CloseHandle(own);
  if (!got) {
    why = "this system gives no linked token (error " + std::to_string(error) + ")";
    return nullptr;
  }
  HANDLE primary = nullptr;
  const bool duplicated = DuplicateTokenEx(linked.LinkedToken, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                           TokenPrimary, &primary);
  CloseHandle(linked.LinkedToken);
  if (!duplicated) why = "DuplicateTokenEx failed: " + std::to_string(GetLastError());
  return duplicated ? primary : nullptr;
}

DaemonRun RunDaemonLimited(HANDLE token, const std::wstring& arguments, const UserFolders& folders) {
  std::wstring command = CommandLine(arguments);
  std::wstring environment = folders.environment();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (!CreateProcessAsUserW(token, nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                            environment.data(), nullptr, &startup, &child)) {
    ADD_FAILURE() << "CreateProcessAsUserW failed: " << GetLastError();
    return {};
  }
  return Await(child);
}

std::string DaemonLogs(const UserFolders& folders) {
  std::string text;
  std::error_code missing;
  for (const auto& entry : fs::directory_iterator(folders.daemonFolder() / "logs", missing)) {
    if (entry.path().filename().string().rfind("daemon", 0) == 0) text += ContentOf(entry.path());
  }
  return text;
}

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
  const DaemonRun run = RunDaemon(L"run", folders);
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.status, kElevatedPrivileges);
  EXPECT_FALSE(fs::exists(folders.daemonFolder() / "data" / "pid"));
}

TEST(VelmoradOnWindows, RunWithTheLimitedTokenStartsUpToTheListener) {
  std::string why;
  HANDLE token = LinkedPrimaryToken(why);
  if (!token) GTEST_SKIP() << why;
  UserFolders folders;
  const DaemonRun run = RunDaemonLimited(token, L"run", folders);
  CloseHandle(token);
  ASSERT_TRUE(run.ended);
  const std::string logs = DaemonLogs(folders);
  if (run.status == 0) GTEST_SKIP() << "this system serves AF_UNIX sockets: the listener opened";
  EXPECT_EQ(run.status, kServerStartFailure) << logs;
  for (const char* folder : {"data", "logs", "cache"}) EXPECT_TRUE(fs::is_directory(folders.daemonFolder() / folder)) << folder;
  // The socket lies in the user's temporary folder, and the log names it where the listener failed.
  EXPECT_THAT(logs, HasSubstr("Starting the daemon server at " + (folders.temp() / "velmorad-").string()));
}

}  // namespace
