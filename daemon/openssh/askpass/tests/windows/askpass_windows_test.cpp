// askpass.exe as OpenSSH for Windows runs it: bad arguments or environment end with 92, a daemon that
// cannot be reached with 100, each with its line in the diagnostics file the daemon names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

fs::path Askpass() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return fs::path(path).parent_path().parent_path() / "bin" / "askpass.exe";
}

class AskpassOnWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    log_ = fs::temp_directory_path() / ("askpass-" + std::to_string(random()) + ".log");
    _putenv_s("SATCHEL_ASKPASS_LOG", log_.string().c_str());
  }
  void TearDown() override {
    for (const char* name : {"SATCHEL_ASKPASS_LOG", "SATCHEL_ASKPASS_SESSION_ID", "SATCHEL_ASKPASS_SOCKET_PATH"}) {
      _putenv_s(name, "");
    }
    std::error_code ignored;
    fs::remove(log_, ignored);
  }
  // The exit code of askpass.exe run with `arguments` (the command processor passes it on).
  int run(const std::string& arguments) {
    return std::system(("\"" + Askpass().string() + "\" " + arguments).c_str());
  }
  std::string log() const {
    std::ifstream in(log_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  fs::path log_;
};

TEST_F(AskpassOnWindows, WithoutAPromptOrTheDaemonsVariablesItEndsWith92) {
  EXPECT_EQ(run(""), 92);
  EXPECT_THAT(log(), HasSubstr("Expecting the prompt as an argument, got 0 arguments"));
  _putenv_s("SATCHEL_ASKPASS_SESSION_ID", "session-7");
  EXPECT_EQ(run("Password:"), 92);
  EXPECT_THAT(log(), HasSubstr("SATCHEL_ASKPASS_SESSION_ID and SATCHEL_ASKPASS_SOCKET_PATH must be set"));
}

TEST_F(AskpassOnWindows, ADaemonThatCannotBeReachedEndsItWith100) {
  _putenv_s("SATCHEL_ASKPASS_SESSION_ID", "session-7");
  _putenv_s("SATCHEL_ASKPASS_SOCKET_PATH", (fs::temp_directory_path() / "velmorad-missing").string().c_str());
  EXPECT_EQ(run("Password:"), 100);
  // Each line carries its UTC time before its level.
  EXPECT_THAT(log(), ContainsRegex(R"(\d\d\d\d-\d\d-\d\d \d\d:\d\d:\d\dZ INFO askpass - Asking the daemon )"
                                   "for session session-7"));
  EXPECT_THAT(log(), HasSubstr("ERROR askpass - Askpass failed: "));
}

}  // namespace
