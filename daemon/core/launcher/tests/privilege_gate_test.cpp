// As root, every mode but `run` and `--version` passes the privilege gate: without a sudo account it
// ends with 101, with one it drops to that account and goes on.

#include "launcher_process.h"

namespace app::daemon::testing {
namespace {

constexpr uid_t kNobody = 65534;

class PrivilegeGate : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { removeStrippedProgram(); }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    program_ = makeBundle(home_.root() / "b1" / "velmorad");
  }
  TempHome home_;
  fs::path program_;
};

TEST_F(PrivilegeGate, WithoutASudoAccountTheModesEndWith101) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"handleUri", "velmora://x"}, {}, {"sshAskpass", "s", "p"}}) {
    const auto result = runMode(home_, home_.environment(), program_, args);
    EXPECT_EQ(result.exitCode, 101) << result.err;
    EXPECT_EQ(result.err,
              "Refusing to run with the current privileges outside of a container\n"
              "De-elevation not possible: SUDO_USER is not set\n"
              "Refusing to run with unsafe elevated privileges: cannot resolve SUDO environment\n"
              "Refusing to run: failed to ensure safe privileges\n");
  }
  EXPECT_FALSE(fs::exists(home_.logs()));
  // --version is decided before the gate.
  EXPECT_EQ(runMode(home_, home_.environment(), program_, {"--version"}).out, "0.9.10154\n");
}

TEST_F(PrivilegeGate, WithASudoAccountTheModeGoesOnAsThatAccount) {
  ASSERT_EQ(std::system(("chown -R 65534:65534 '" + home_.root().string() + "'").c_str()), 0);
  auto environment = home_.environment();
  environment["SUDO_USER"] = "nobody";
  environment["SUDO_UID"] = std::to_string(kNobody);
  environment["SUDO_GID"] = std::to_string(kNobody);
  const auto result = runMode(home_, environment, program_, {"handleUri"});
  EXPECT_EQ(result.exitCode, 92) << result.err;
  EXPECT_TRUE(has(result.err, "Dropped privileges to SudoEnvironment(user=nobody, uid=65534, gid=65534, home=")) << result.err;
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(home_.logs())) logs.push_back(entry.path());
  ASSERT_EQ(logs.size(), 1u);
  struct stat info {};
  ASSERT_EQ(::stat(logs[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, kNobody) << "the mode ran as root";
  EXPECT_TRUE(has(readFile(logs[0]), "Expecting 2 arguments, got 1"));

  environment["SUDO_UID"] = "0";
  environment["SUDO_USER"] = "root";
  const auto refused = runMode(home_, environment, program_, {"handleUri"});
  EXPECT_EQ(refused.exitCode, 101) << refused.err;
}

}  // namespace
}  // namespace app::daemon::testing
