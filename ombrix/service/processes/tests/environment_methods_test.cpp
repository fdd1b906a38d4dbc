// GetEnvVariables, GetUserLoginShell and FindExeInPath in the `ombrix` program, over loopback TCP with
// a gRPC C++ client. The agent runs with a temporary HOME whose profile sets a marker and the PATH.

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "process_calls.h"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

class EnvironmentMethods : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/ombrix-home-XXXXXX";
    home_ = ::mkdtemp(pattern);
    fs::create_directories(home_ / "bin");
    std::ofstream(home_ / ".profile") << "echo profile banner\nexport OMBRIX_MARKER=from-profile\n"
                                         "export PATH=\"$HOME/bin:/usr/bin:$HOME/bin:/bin\"\n";
    std::ofstream(home_ / ".zprofile") << "export OMBRIX_MARKER=from-profile\nexport PATH=\"$HOME/bin:/usr/bin:$HOME/bin:/bin\"\n";
    std::ofstream(home_ / "bin" / "mytool") << "#!/bin/sh\n";
    fs::permissions(home_ / "bin" / "mytool", fs::perms::owner_all);
    std::ofstream(home_ / "bin" / "plain") << "not executable\n";
    fs::create_directories(home_ / "bin" / "adir");
    fs::create_symlink(home_ / "bin" / "mytool", home_ / "bin" / "linked");
    fs::create_symlink(home_ / "bin" / "missing", home_ / "bin" / "dangling");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("SHELL", "/bin/test-shell", 1);
  }
  static void TearDownTestSuite() { fs::remove_all(home_); }

  std::vector<std::string> Variables(ombrix_grpc::GetEnvVariablesRequest request, std::string* error = nullptr) {
    ombrix_grpc::GetEnvVariablesResponse response;
    EXPECT_TRUE(Unary(*stub_, &Stub::GetEnvVariables, request, response).ok());
    if (response.has_error() && error) *error = response.error();
    return {response.success().variables().begin(), response.success().variables().end()};
  }
  std::vector<std::string> Find(const std::string& name) {
    ombrix_grpc::FindExeInPathRequest request;
    request.set_name(name);
    ombrix_grpc::Paths paths;
    EXPECT_TRUE(Unary(*stub_, &Stub::FindExeInPath, request, paths).ok());
    std::vector<std::string> found;
    for (const auto& path : paths.path()) found.push_back(path.path());
    return found;
  }

  static inline fs::path home_;
  AgentOnPort agent_{OmbrixProgramPath(), {"grpc-server", "--address", "127.0.0.1", "--json-output"}};
  std::unique_ptr<Stub> stub_ = StubTo(agent_.port());
};

TEST_F(EnvironmentMethods, MinimalAndLoginEnvironments) {
  ombrix_grpc::GetEnvVariablesRequest unset;
  ombrix_grpc::GetEnvVariablesRequest minimal;
  minimal.mutable_minimal();
  const std::vector<std::string> expected{std::string("PATH=") + getenv("PATH"), "SHELL=/bin/test-shell"};
  EXPECT_EQ(Variables(unset), expected);
  EXPECT_EQ(Variables(minimal), expected);

  for (bool interactive : {false, true}) {
    ombrix_grpc::GetEnvVariablesRequest login;
    if (interactive) {
      login.mutable_logininteractive();
    } else {
      login.mutable_loginnoninteractive();
    }
    std::string error;
    auto entries = Variables(login, &error);
    ASSERT_FALSE(entries.empty()) << error;
    EXPECT_EQ(entries.front(), "");
    EXPECT_NE(std::find(entries.begin(), entries.end(), "OMBRIX_MARKER=from-profile"), entries.end());
  }
}

TEST_F(EnvironmentMethods, LoginShellOfTheUser) {
  ombrix_grpc::Path shell;
  ASSERT_TRUE(Unary(*stub_, &Stub::GetUserLoginShell, google::protobuf::Empty(), shell).ok());
  EXPECT_EQ(shell.path(), getpwuid(geteuid())->pw_shell);
}

TEST_F(EnvironmentMethods, ExecutablesAlongTheLoginPath) {
  const std::string bin = (home_ / "bin").string();
  struct Case {
    std::string name;
    std::vector<std::string> found;
  } cases[] = {
      // The login PATH names $HOME/bin twice: each match counts.
      {"mytool", {bin + "/mytool", bin + "/mytool"}},
      {"linked", {bin + "/linked", bin + "/linked"}},
      {"plain", {}},
      {"adir", {}},
      {"dangling", {}},
      {"", {}},
      {"sh", {"/usr/bin/sh", "/bin/sh"}},
      {"/bin/sh", {"/bin/sh"}},
      {"/bin/sh/", {"/bin/sh"}},
      {bin + "/plain", {}},
      {"bin/sh", {}},
      {"./sh", {}},
      {"/", {}},
      {"/usr/bin/..", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Find(c.name), c.found) << c.name;
}

// The login PATH as FindExeInPath reads it, with a profile written for each test before its agent
// starts: "~" at the start of an entry, the reading kept for 30 seconds, no PATH at all, and a
// login shell that fails.
class LoginPathLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ombrix-path-home-XXXXXX";
    home_ = ::mkdtemp(pattern);
    fs::create_directories(home_ / "tools");
    std::ofstream(home_ / "tools" / "tilde-tool") << "#!/bin/sh\n";
    fs::permissions(home_ / "tools" / "tilde-tool", fs::perms::owner_all);
    saved_home_ = getenv("HOME") ? std::optional<std::string>(getenv("HOME")) : std::nullopt;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    agent_.reset();
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    fs::remove_all(home_);
  }
  void Profile(const std::string& text) {
    for (const char* name : {".profile", ".zprofile"}) std::ofstream(home_ / name) << text;
  }
  void StartAgent() {
    agent_.emplace(OmbrixProgramPath(), std::vector<std::string>{"grpc-server", "--address", "127.0.0.1", "--json-output"});
    stub_ = StubTo(agent_->port());
  }
  std::vector<std::string> Find(const std::string& name) {
    ombrix_grpc::FindExeInPathRequest request;
    request.set_name(name);
    ombrix_grpc::Paths paths;
    EXPECT_TRUE(Unary(*stub_, &Stub::FindExeInPath, request, paths).ok());
    std::vector<std::string> found;
    for (const auto& path : paths.path()) found.push_back(path.path());
    return found;
  }

  fs::path home_;
  std::optional<std::string> saved_home_;
  std::optional<AgentOnPort> agent_;
  std::unique_ptr<Stub> stub_;
};

TEST_F(LoginPathLookup, ATildeEntryIsTheHomeAndTheReadingIsKept) {
  Profile("export PATH='/nonexistent:~/tools'\n");
  StartAgent();
  const std::vector<std::string> expected{(home_ / "tools" / "tilde-tool").string()};
  EXPECT_EQ(Find("tilde-tool"), expected);
  // Well within the 30 seconds: the profile's new PATH is not read yet.
  Profile("export PATH=/nonexistent\n");
  EXPECT_EQ(Find("tilde-tool"), expected);
}

TEST_F(LoginPathLookup, WithoutPathNothingIsFound) {
  Profile("unset PATH\n");
  StartAgent();
  EXPECT_TRUE(Find("tilde-tool").empty());
  EXPECT_TRUE(agent_->process().AwaitLog("Could not find PATH variable in environment. Treat PATH as empty.")) << agent_->Log();
}

TEST_F(LoginPathLookup, AFailedReadingOfTheEnvironmentFindsNothing) {
  Profile("exit 3\n");
  StartAgent();
  EXPECT_TRUE(Find("tilde-tool").empty());
  EXPECT_TRUE(agent_->process().AwaitLog(
      "Error during getting non-interactive environment variables for resolving PATH variable")) << agent_->Log();
}

}  // namespace
