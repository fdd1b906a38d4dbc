// GetEnvVariables, GetUserLoginShell and FindExeInPath in the `ombrix` program, over loopback TCP with
// a gRPC C++ client. The agent runs with a temporary HOME whose profile sets a marker and the PATH.

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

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

}  // namespace
