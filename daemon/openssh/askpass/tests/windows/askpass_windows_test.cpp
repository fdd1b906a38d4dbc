// askpass.exe as OpenSSH for Windows runs it: bad arguments or environment end with 92, a daemon that
// cannot be reached with 100, each with its line in the diagnostics file the daemon names. Its prompt,
// session id and files may hold any letter (a key under C:\Users\José\.ssh, a profile folder named
// Jörg Жук 李): the request it makes carries them as UTF-8.

#include "kernel/base/tests/windows_program_runs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr DWORD kNoWaitLimit = 60000;  // a hung program fails the test instead of the whole run

fs::path Askpass() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return fs::path(path).parent_path().parent_path() / "bin" / "askpass.exe";
}

// askpass.exe in a folder whose name holds letters outside the ANSI code page, with its diagnostics
// file there too.
class AskpassOnWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    folder_ = fs::temp_directory_path() / (L"askpass Jörg Жук 李 " + std::to_wstring(random()));
    fs::create_directories(folder_);
    fs::copy_file(Askpass(), program());
    variables_[L"SATCHEL_ASKPASS_LOG"] = log().wstring();
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  fs::path program() const { return folder_ / L"askpass.exe"; }
  fs::path log() const { return folder_ / L"askpass Жук.log"; }
  void set(const std::wstring& name, const std::wstring& value) { variables_[name] = value; }

  // The exit code of askpass.exe run with `arguments`, in this process's environment with the test's
  // variables over it.
  DWORD run(const std::wstring& arguments) {
    const auto outcome = quill::testing::RunProgram(program(), arguments, {variables_, quill::testing::ProgramOutput::Inherited, {}, kNoWaitLimit});
    EXPECT_TRUE(outcome.ended) << "askpass.exe did not end";
    return outcome.status;
  }
  std::string logged() const {
    std::ifstream in(log(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  fs::path folder_;
  std::map<std::wstring, std::wstring> variables_;
};

TEST_F(AskpassOnWindows, WithoutAPromptOrTheDaemonsVariablesItEndsWith92) {
  EXPECT_EQ(run(L""), 92u);
  EXPECT_THAT(logged(), HasSubstr("Expecting the prompt as an argument, got 0 arguments"));
  set(L"SATCHEL_ASKPASS_SESSION_ID", L"session-7");
  EXPECT_EQ(run(L"Password:"), 92u);
  EXPECT_THAT(logged(), HasSubstr("SATCHEL_ASKPASS_SESSION_ID and SATCHEL_ASKPASS_SOCKET_PATH must be set"));
}

TEST_F(AskpassOnWindows, ADaemonThatCannotBeReachedEndsItWith100) {
  set(L"SATCHEL_ASKPASS_SESSION_ID", L"session-7");
  set(L"SATCHEL_ASKPASS_SOCKET_PATH", (fs::temp_directory_path() / "velmorad-missing").wstring());
  EXPECT_EQ(run(L"Password:"), 100u);
  // Each line carries its UTC time before its level.
  EXPECT_THAT(logged(), ContainsRegex(R"(\d\d\d\d-\d\d-\d\d \d\d:\d\d:\d\dZ INFO askpass - Asking the daemon )"
                                      "for session session-7"));
  EXPECT_THAT(logged(), HasSubstr("ERROR askpass - Askpass failed: "));
}

// The request is made before the daemon is reached (which this system's sockets cannot do): a prompt
// or session id read through the ANSI code page would lose letters, or fail to become JSON text.
TEST_F(AskpassOnWindows, APromptAndSessionIdOfAnyLettersMakeAUtf8Request) {
  set(L"SATCHEL_ASKPASS_SESSION_ID", L"séance-Жук-李");
  set(L"SATCHEL_ASKPASS_SOCKET_PATH", (fs::temp_directory_path() / L"velmorad-Жук" / L"qorl").wstring());
  EXPECT_EQ(run(L"Enter passphrase for key 'C:\\Users\\José\\.ssh\\id_ed25519 李':"), 100u);
  const std::string text = logged();
  EXPECT_THAT(text, HasSubstr("Asking the daemon for session séance-Жук-李 with the prompt "
                              "'Enter passphrase for key 'C:\\Users\\José\\.ssh\\id_ed25519 李':'"));
  EXPECT_THAT(text, HasSubstr("ERROR askpass - Askpass failed: "));
  EXPECT_THAT(text, Not(HasSubstr("json.exception")));
}

}  // namespace
