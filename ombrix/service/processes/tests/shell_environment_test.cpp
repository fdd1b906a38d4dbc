// The environment of login shells (sh, bash, zsh, tcsh) whose start-up files, in a temporary HOME,
// print a banner and set a marker; the header search over a stream; the command line per shell.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "agent_process.h"
#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/service/processes/shell_command.h"
#include "ombrix/service/processes/shell_env_reader.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace ombrix::service::processes;
using ombrix::lifecycle::AgentRuntime;
using ombrix::service::spawning::AsyncReader;
using ombrix::transport::ShutdownSignal;

void RunOnAgent(std::function<asio::awaitable<void>()> body) {
  AgentRuntime runtime(2);
  runtime.BlockOn(body());
}

void WriteFile(const fs::path& path, const std::string& text, bool executable = false) {
  std::ofstream(path) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all);
}

class LoginShells : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/ombrix-home-XXXXXX";
    home_ = ::mkdtemp(pattern);
    ::setenv("HOME", home_.c_str(), 1);
    WriteFile(home_ / ".profile", "echo banner from .profile\nexport OMBRIX_MARKER=profile\n");
    WriteFile(home_ / ".zprofile", "echo banner from .zprofile\nexport OMBRIX_MARKER=zprofile\n");
    WriteFile(home_ / ".tcshrc", "echo banner from .tcshrc\nsetenv OMBRIX_MARKER tcshrc\n");
  }
  static void TearDownTestSuite() { fs::remove_all(home_); }
  static inline fs::path home_;
};

bool Has(const std::vector<std::string>& entries, const std::string& entry) {
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

TEST_F(LoginShells, EnvironmentOfEachShellAfterItsStartUpFiles) {
  struct Case {
    std::string shell;
    bool interactive;
    std::string marker;
  } cases[] = {{"/bin/sh", false, "profile"},      {"/bin/bash", false, "profile"}, {"/bin/bash", true, "profile"},
               {"/usr/bin/zsh", false, "zprofile"}, {"/usr/bin/zsh", true, "zprofile"}, {"/usr/bin/tcsh", false, "tcshrc"}};
  const std::string agent = testing_support::OmbrixProgramPath();
  std::vector<RecordsOrError> outcomes;
  RunOnAgent([&]() -> asio::awaitable<void> {
    for (const auto& c : cases)
      outcomes.push_back(co_await ReadShellEnvironment(c.shell, c.interactive, agent, ShutdownSignal::Create()));
  });
  ASSERT_EQ(outcomes.size(), std::size(cases));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.shell + (c.interactive ? " interactive" : ""));
    auto* entries = std::get_if<std::vector<std::string>>(&outcomes[i]);
    ASSERT_TRUE(entries) << std::get<std::string>(outcomes[i]);
    ASSERT_FALSE(entries->empty());
    EXPECT_EQ(entries->front(), "");  // between the header and its NUL
    EXPECT_TRUE(Has(*entries, "OMBRIX_MARKER=" + c.marker));
    EXPECT_TRUE(Has(*entries, "HOME=" + home_.string()));
    for (const auto& entry : *entries) EXPECT_EQ(entry.find("banner"), std::string::npos) << entry;
  }
}

TEST_F(LoginShells, FailuresAreErrorTexts) {
  const std::string agent = testing_support::OmbrixProgramPath();
  WriteFile(home_ / "exits-at-once", "#!/bin/sh\nexit 1\n", true);
  WriteFile(home_ / "hangs", "#!/bin/sh\nexec sleep 1000\n", true);
  auto running = ShutdownSignal::Create();
  running.MarkShuttingDown();
  std::vector<RecordsOrError> outcomes;
  RunOnAgent([&]() -> asio::awaitable<void> {
    for (std::string shell : {(home_ / "exits-at-once").string(), std::string("/"), std::string("/no/such/shell")})
      outcomes.push_back(co_await ReadShellEnvironment(shell, false, agent, ShutdownSignal::Create()));
    // Shutting down: an empty list, the hanging shell terminated.
    outcomes.push_back(co_await ReadShellEnvironment((home_ / "hangs").string(), false, agent, running));
  });
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(std::get<std::string>(outcomes[0]), "the stream terminated before the boundary appeared");
  EXPECT_EQ(std::get<std::string>(outcomes[1]), "shell has no filename: \"/\"");
  EXPECT_TRUE(std::get<std::string>(outcomes[2]).starts_with("[errno 2]: Child process \"/no/such/shell\" didn't reach exec()"))
      << std::get<std::string>(outcomes[2]);
  EXPECT_TRUE(std::get<std::vector<std::string>>(outcomes[3]).empty());
}

// The records of what a pipe carries after `header`.
RecordsOrError ReadFromPipe(const std::string& written, const std::string& header, bool keep_open = false,
                            std::chrono::milliseconds wait = std::chrono::seconds(30)) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  EXPECT_EQ(::write(ends[1], written.data(), written.size()), static_cast<ssize_t>(written.size()));
  if (!keep_open) ::close(ends[1]);
  RecordsOrError outcome;
  RunOnAgent([&]() -> asio::awaitable<void> {
    AsyncReader reader(co_await asio::this_coro::executor, ends[0]);
    outcome = co_await ReadEnvironmentRecords(reader, header, wait);
  });
  if (keep_open) ::close(ends[1]);
  return outcome;
}

TEST(HeaderSearch, RecordsAfterTheHeaderOnly) {
  using Records = std::vector<std::string>;
  struct Case {
    std::string written;
    std::string header;
    RecordsOrError expected;
  } cases[] = {
      {std::string("noise\0H=1\0HDR\0A=1\0B=x\ny\0", 24), "HDR", Records{"", "A=1", "B=x\ny"}},
      // A header that starts like a part of itself: "aab" inside "aaab".
      {std::string("aaab\0X=1\0", 9), "aab", Records{"", "X=1"}},
      {std::string("ababac\0", 7), "abac", Records{""}},
      // A last record without its NUL is dropped.
      {std::string("HDR\0A=1\0cut", 11), "HDR", Records{"", "A=1"}},
      {"no header here", "HDR", std::string("the stream terminated before the boundary appeared")},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadFromPipe(c.written, c.header), c.expected) << c.header;
  EXPECT_EQ(ReadFromPipe("still starting up", "HDR", true, std::chrono::milliseconds(200)),
            RecordsOrError(std::string("Shell profile executes longer than 200ms")));
}

TEST(ShellCommand, FlagsQuotingAndEnvironmentByShell) {
  using ombrix::service::spawning::EnvPolicy;
  struct Case {
    std::string shell;
    bool interactive;
    std::vector<std::string> arguments;
    EnvPolicy::Kind env;
  } cases[] = {
      {"/usr/bin/bash", false, {"-l", "-c", "\"/opt/my tools/agent\" \"print-env\" \"H\""}, EnvPolicy::Kind::kInherit},
      {"/bin/zsh", true, {"-l", "-i", "-c", "\"/opt/my tools/agent\" \"print-env\" \"H\""}, EnvPolicy::Kind::kMerge},
      {"/bin/ZSH", false, {"-l", "-c", "\"/opt/my tools/agent\" \"print-env\" \"H\""}, EnvPolicy::Kind::kInherit},
      {"/bin/tcsh", true, {"-c", "\"/opt/my tools/agent\" \"print-env\" \"H\""}, EnvPolicy::Kind::kInherit},
      {"/bin/csh", false, {"-c", "\"/opt/my tools/agent\" \"print-env\" \"H\""}, EnvPolicy::Kind::kInherit},
      {"/usr/local/bin/nu", false, {"--login", "--commands", "^'/opt/my tools/agent' 'print-env' 'H'"}, EnvPolicy::Kind::kInherit},
      {"/usr/local/bin/nu", true, {"--login", "--interactive", "--commands", "^'/opt/my tools/agent' 'print-env' 'H'"},
       EnvPolicy::Kind::kInherit},
      {"/usr/bin/fish", true, {"-l", "-i", "-c", "\"/opt/my tools/agent\" \"print-env\" \"H\""}, EnvPolicy::Kind::kInherit},
  };
  for (const auto& c : cases) {
    auto command = BuildShellCommand(c.shell, c.interactive, "/opt/my tools/agent", {"print-env", "H"});
    EXPECT_EQ(command.program, c.shell);
    EXPECT_EQ(command.arguments, c.arguments) << c.shell;
    EXPECT_EQ(command.env.kind, c.env) << c.shell;
    EXPECT_FALSE(command.current_dir.has_value());
  }
  EXPECT_EQ(BuildShellCommand("/bin/zsh", false, "/a", {}).env.value.at("DISABLE_AUTO_UPDATE"), "true");
  EXPECT_EQ(BuildShellCommand("/bin/sh", false, "/a", {}).arguments.back(), "\"/a\"");
  for (const std::string shell : {"/", "/usr/bin/..", ""}) {
    try {
      BuildShellCommand(shell, false, "/a", {});
      ADD_FAILURE() << shell;
    } catch (const quill::util::Error& error) {
      EXPECT_STREQ(error.what(), ("shell has no filename: \"" + shell + "\"").c_str());
    }
  }
  try {
    BuildShellCommand("/bin/sh", false, "/a\xff", {});
    ADD_FAILURE();
  } catch (const quill::util::Error& error) {
    EXPECT_STREQ(error.what(), "current_exe is not a string: \"/a\\xFF\"");
  }
}

}  // namespace
