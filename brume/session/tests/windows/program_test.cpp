// brume-session.exe as a user runs it: started with its own command line, its output read from pipes.
#include <winsock2.h>
#include <windows.h>
#include <afunix.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brume/session/platform/windows_text.h"
#include "kernel/base/tests/windows_program_runs.h"

namespace {

using brume::session::windows_text::Wide;
namespace text = brume::session::windows_text;

std::wstring to_wstring(const Wide& value) { return std::wstring(value.begin(), value.end()); }

// The program is built beside the tests: <build>/bin/brume-session.exe, the tests in <build>/tests.
Wide program_path() {
  std::vector<wchar_t> module(32768);
  DWORD length = GetModuleFileNameW(nullptr, module.data(), DWORD(module.size()));
  Wide own(module.begin(), module.begin() + length);
  Wide folder = own.substr(0, own.rfind(u'\\'));
  folder = folder.substr(0, folder.rfind(u'\\'));
  return folder + u"\\bin\\brume-session.exe";
}

Wide temp_folder() {
  wchar_t base[MAX_PATH];
  DWORD length = GetTempPathW(MAX_PATH, base);
  return Wide(base, base + length);
}

struct Outcome {
  DWORD exit_code = 0;
  std::string out;
  std::string err;
};

// Runs the program with the arguments after its path, standard input empty.
Outcome run_program(const std::vector<Wide>& arguments) {
  std::vector<Wide> items{program_path()};
  items.insert(items.end(), arguments.begin(), arguments.end());
  auto line = text::make_command_line(items);
  EXPECT_TRUE(line.ok) << line.error;
  auto run = quill::testing::RunCommandLine(std::filesystem::path(to_wstring(items[0])), to_wstring(line.value));
  return {run.status, std::move(run.out), std::move(run.err)};
}

bool exists(const Wide& path) { return GetFileAttributesW(to_wstring(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

class Scratch {
 public:
  Scratch() {
    static int counter = 0;
    auto suffix = text::widen(std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter));
    path_ = temp_folder() + u"brume-program-" + suffix;
  }
  ~Scratch() { RemoveDirectoryW(to_wstring(path_).c_str()); }
  const Wide& path() const { return path_; }

 private:
  Wide path_;
};

bool af_unix_missing() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET probe = socket(AF_UNIX, SOCK_STREAM, 0);
  const bool missing = probe == INVALID_SOCKET && WSAGetLastError() == WSAEAFNOSUPPORT;
  if (probe != INVALID_SOCKET) closesocket(probe);
  WSACleanup();
  return missing;
}

TEST(Program, VersionAndHelp) {
  auto version = run_program({u"--version"});
  EXPECT_EQ(version.exit_code, 0u);
  EXPECT_EQ(version.out.rfind("brume-session ", 0), 0u) << version.out;
  auto help = run_program({u"help"});
  EXPECT_EQ(help.exit_code, 0u) << help.err;
  for (const char* word : {"Usage: brume-session", "run", "attach", "list", "stop", "hook"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word << " missing from\n" << help.out;
}

TEST(Program, ListOnAnEmptyDirectoryPrintsNothing) {
  Scratch dir;
  ASSERT_TRUE(CreateDirectoryW(to_wstring(dir.path()).c_str(), nullptr));
  auto listed = run_program({u"--session-dir", dir.path(), u"list"});
  EXPECT_EQ(listed.exit_code, 0u) << listed.err;
  EXPECT_EQ(listed.out, "");
  EXPECT_EQ(listed.err, "");
}

TEST(Program, ListOnAMissingDirectoryCreatesNothing) {
  Scratch dir;
  auto listed = run_program({u"--session-dir", dir.path(), u"list"});
  EXPECT_EQ(listed.exit_code, 0u) << listed.err;
  EXPECT_EQ(listed.out, "");
  EXPECT_FALSE(exists(dir.path()));
}

TEST(Program, ArgumentsKeepAnUnpairedSurrogate) {
  // The refused id is quoted back as the system handed it: WTF-8, not U+FFFD.
  auto stopped = run_program({u"stop", Wide(u"ab") + char16_t(0xD800)});
  EXPECT_EQ(stopped.exit_code, 2u);
  EXPECT_NE(stopped.err.find("ab\xED\xA0\x80"), std::string::npos) << stopped.err;
  EXPECT_EQ(stopped.err.find("\xEF\xBF\xBD"), std::string::npos) << stopped.err;
}

TEST(Program, RunAndStopReachTheSessionSocket) {
  if (!af_unix_missing()) GTEST_SKIP() << "AF_UNIX exists here: run and stop are followed to their end on a real Windows";
  Scratch dir;
  ASSERT_TRUE(CreateDirectoryW(to_wstring(dir.path()).c_str(), nullptr));
  const Wide id = u"abcdefghijk2";
  const std::string socket = text::wtf8(dir.path()) + "\\abcdefghijk2.sock";
  auto run = run_program({u"--session-dir", dir.path(), u"run", u"--id", id, u"--", u"cmd.exe", u"/c", u"exit"});
  EXPECT_EQ(run.exit_code, 1u);
  EXPECT_NE(run.err.find("cannot use " + socket + ": "), std::string::npos) << run.err;
  EXPECT_FALSE(exists(dir.path() + u"\\" + id + u".lock")) << "no supervisor may start without the socket family";
  auto stop = run_program({u"--session-dir", dir.path(), u"stop", id});
  EXPECT_EQ(stop.exit_code, 1u);
  EXPECT_NE(stop.err.find("cannot use " + socket + ": "), std::string::npos) << stop.err;
}

// A variable of this process, and so of the program's, for one case; put back afterwards.
class Variable {
 public:
  Variable(const wchar_t* name, const std::optional<Wide>& value) : name_(name) {
    std::vector<wchar_t> old(32768);
    const DWORD length = GetEnvironmentVariableW(name, old.data(), DWORD(old.size()));
    if (length > 0 && length < old.size()) old_ = std::wstring(old.data(), length);
    SetEnvironmentVariableW(name, value ? to_wstring(*value).c_str() : nullptr);
  }
  ~Variable() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// The session directory named by the environment, with letters inside and outside the ANSI code page:
// under LOCALAPPDATA by default, or BRUME_SESSION_DIR. `run` makes it there and names its socket there.
TEST(Program, TheSessionDirectoryLiesWhereANonAsciiEnvironmentPutsIt) {
  if (!af_unix_missing()) GTEST_SKIP() << "AF_UNIX exists here: run is followed to its end on a real Windows";
  // Short names: a socket path has at most 107 bytes.
  const Wide base = temp_folder() + u"bs-" + text::widen(std::to_string(GetCurrentProcessId()));
  ASSERT_TRUE(CreateDirectoryW(to_wstring(base).c_str(), nullptr));
  struct Case {
    std::optional<Wide> local_app_data, session_dir;
    Wide made;  // the directories `run` makes, the session directory last
  };
  const Wide local = base + u"\\J\u00f6\u0416\u674e";
  const Case cases[] = {
      {local, std::nullopt, local + u"\\brume-session"},
      {std::nullopt, base + u"\\s\u00e9\u674e", base + u"\\s\u00e9\u674e"},
  };
  const Wide id = u"abcdefghijk2";
  for (const auto& c : cases) {
    SCOPED_TRACE(text::wtf8(c.made));
    {
      Variable local_app_data(L"LOCALAPPDATA", c.local_app_data.value_or(temp_folder() + u"unused"));
      Variable session_dir(L"BRUME_SESSION_DIR", c.session_dir);
      auto run = run_program({u"run", u"--id", id, u"--", u"cmd.exe", u"/c", u"exit"});
      EXPECT_EQ(run.exit_code, 1u) << run.err;
      EXPECT_NE(run.err.find("cannot use " + text::wtf8(c.made) + "\\abcdefghijk2.sock: "), std::string::npos) << run.err;
    }
    EXPECT_TRUE(exists(c.made));
    RemoveDirectoryW(to_wstring(c.made).c_str());
  }
  RemoveDirectoryW(to_wstring(local).c_str());
  RemoveDirectoryW(to_wstring(base).c_str());
}

}  // namespace
