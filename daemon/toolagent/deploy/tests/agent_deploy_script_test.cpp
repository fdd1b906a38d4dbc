// The POSIX deploy script run by a local sh, with the daemon's variables in front of it and `uname`
// standing in for other systems: the endings it reaches before any agent starts.
#include "daemon/openssh/testing/loopback_ssh.h"
#include "daemon/toolagent/deploy/deployer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace app::daemon::agent::deploy {
namespace {

namespace fs = std::filesystem;

struct ScriptRun {
  std::vector<std::string> lines;
  int status = -1;
  bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  bool hasPrefix(const std::string& prefix) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
};

class DeployScriptTest : public ::testing::Test {
 protected:
  // `uname -s` and `uname -m` answer `system` and `machine`; the script's input is at its end at once.
  ScriptRun run(const std::string& system, const std::string& machine, DeployVariables vars, bool overrideCache = true) {
    const fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "uname") << "#!/bin/sh\ncase \"$1\" in -s) echo '" << system << "' ;; -m) echo '" << machine << "' ;; esac\n";
    fs::permissions(bin / "uname", fs::perms::owner_all);
    vars.emplace_back("cache_dir", overrideCache ? cache().string() : "");
    const fs::path script = dir_.path() / "deploy.sh";
    std::ofstream(script) << app::daemon::ssh::deploy::DeployCommandsUtil::prepareDeployScript(vars, *DeployScripts::instance());
    const std::string command = "env -u XDG_CONFIG_HOME HOME='" + dir_.path().string() + "' PATH='" + bin.string() + ":/usr/bin:/bin' sh '" +
                                script.string() + "' </dev/null 2>&1";
    ScriptRun result;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[4096];
    std::string pending;
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) {
      pending += buffer;
      if (!pending.empty() && pending.back() == '\n') {
        pending.pop_back();
        result.lines.push_back(pending);
        pending.clear();
      }
    }
    const int status = pipe ? ::pclose(pipe) : -1;
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
  }
  fs::path cache() const { return dir_.path() / "cache"; }

  DeployVariables baseVariables() const {
    return {{"forceful_deploy", "false"}, {"offline_mode", "false"}, {"min_free_mb", "1"}, {"cli_version_Linux_x86_64", "9.9"},
            {"cli_version_Linux_armv7l", "9.9"}};
  }

  app::daemon::openssh::testing::TempDirectory dir_{"vscr"};
};

TEST_F(DeployScriptTest, UnsupportedSystemEndsWith87) {
  const auto result = run("FreeBSD", "amd64", baseVariables(), false);
  EXPECT_TRUE(result.has("~ERROR: Unsupported system: FreeBSD")) << ::testing::PrintToString(result.lines);
  EXPECT_TRUE(result.has("~EXIT-CODE: 87"));
  EXPECT_EQ(result.status, 87);
}

TEST_F(DeployScriptTest, HostWithoutAnAgentBuildEndsWith90AfterRemovingAnIncompleteCopy) {
  const fs::path corrupted = cache() / "satchelcli-9.9";
  fs::create_directories(corrupted / "bin");
  const auto result = run("Linux", "armv7l", baseVariables());
  EXPECT_TRUE(
      result.has("~DEBUG: cli directory " + corrupted.string() + " exists but is corrupted, removing"))
      << ::testing::PrintToString(result.lines);
  EXPECT_FALSE(fs::exists(corrupted));
  EXPECT_TRUE(result.has("~ERROR: Satchel Agent build is unavailable"));
  EXPECT_EQ(result.status, 90);
  EXPECT_FALSE(result.hasPrefix("~DEBUG: searching for JVM")) << "no runtime step before the agent";
}

TEST_F(DeployScriptTest, InlineAgentIsRequestedFromTheDaemonAndAClosedChannelEndsTheWait) {
  auto vars = baseVariables();
  vars.emplace_back("cli_url_Linux_x86_64", "inline://satchelcli-abc.tar.gz?os=linux&arch=x86_64");
  vars.emplace_back("cli_sha256_Linux_x86_64", std::string(64, 'a'));
  const auto result = run("Linux", "x86_64", vars);
  const std::string url = "inline://satchelcli-abc.tar.gz?os=linux&arch=x86_64";
  const auto fallback = std::find(result.lines.begin(), result.lines.end(), "Downloading of " + url + " failed, falling back to inline download");
  ASSERT_NE(fallback, result.lines.end()) << ::testing::PrintToString(result.lines);
  ASSERT_NE(fallback + 1, result.lines.end());
  EXPECT_EQ((fallback + 1)->rfind("~STATE: download file " + url + ":::" + (cache() / "satchelcli-9.9.tar.gz.tmp.").string(), 0), 0u);
  EXPECT_TRUE(result.hasPrefix("~ERROR: File was not found at " + (cache() / "satchelcli-9.9.tar.gz.tmp.").string()));
  EXPECT_EQ(result.status, 83);
}

TEST_F(DeployScriptTest, UnsupportedUrlSchemeEndsWith83) {
  auto vars = baseVariables();
  vars.emplace_back("cli_url_Linux_x86_64", "ftp://h/a.tar.gz");
  vars.emplace_back("cli_sha256_Linux_x86_64", std::string(64, 'a'));
  const auto result = run("Linux", "x86_64", vars);
  EXPECT_TRUE(result.has("~ERROR: Unsupported url scheme: ftp://h/a.tar.gz"))
      << ::testing::PrintToString(result.lines);
  EXPECT_EQ(result.status, 83);
}

}  // namespace
}  // namespace app::daemon::agent::deploy
