// The agent's deploy script on its own, under every POSIX shell installed here: exit codes and their
// lines, the cache (reuse, a directory left by an interrupted extraction), the daemon's transfers on
// standard input, the agent's command line and standard input, the override files, the Darwin road
// through the system perl, and shellcheck.

#include "daemon/ombrix/provisioning.h"
#include "daemon/ombrix/tests/script_harness.h"
#include "daemon/openssh/testing/loopback_ssh.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

namespace app::daemon::ombrix::testing {
namespace {

namespace fs = std::filesystem;
using app::daemon::openssh::testing::runCommand;
using app::daemon::openssh::testing::TempDirectory;


std::string scriptText() { return readWhole(DEPLOY_SCRIPT); }

// A stand-in agent: writes its arguments and its standard input to $FAKE_AGENT_OUT, then says it is done
// on the output it inherited.
const char* kFakeAgent =
    "#!/bin/sh\n"
    "{ echo \"EXEC:$0\"; for a in \"$@\"; do echo \"ARG:$a\"; done; echo STDIN-BEGIN; cat; echo STDIN-END; } > \"$FAKE_AGENT_OUT\"\n"
    "echo '~OUTPUT: {\"remote_port\":1}'\n";

std::vector<std::string> shells() {
  std::vector<std::string> out;
  for (const char* name : {"dash", "bash"}) {
    if (auto path = findProgram(name)) out.push_back(path->string());
  }
  if (auto busybox = findProgram("busybox")) out.push_back(busybox->string() + " sh");
  return out;
}

class Host {
 public:
  Host() {
    fs::create_directories(home() / ".config/Velmora/OmbrixDeploy");
    writeOverride("cache_dir=" + shellQuoted(cache().string()) + "\n");
    // The agent's archive: the executable at the top, as the release archives hold it.
    const fs::path staging = dir_.path() / "staging";
    fs::create_directories(staging);
    std::ofstream(staging / kExec) << kFakeAgent;
    fs::permissions(staging / kExec, fs::perms::owner_all);
    runCommand({"tar", "-C", staging.string(), "-czf", archive().string(), kExec});
    archiveSha1 = deploy::DefaultOmbrixArchiveDownloader::sha1(readWhole(archive()));
  }
  static constexpr const char* kExec = "ombrix-x86_64-unknown-linux-musl-release";

  fs::path home() const { return dir_.path() / "home"; }
  fs::path cache() const { return dir_.path() / "cache"; }
  fs::path archive() const { return dir_.path() / "agent.tar.gz"; }
  fs::path agentOut() const { return dir_.path() / "agent.out"; }
  fs::path agentDir(const std::string& version = "1.0") const { return cache() / ("ombrix-" + version); }
  void writeOverride(const std::string& text) const { std::ofstream(home() / ".config/Velmora/OmbrixDeploy/env.sh") << text; }

  std::vector<std::pair<std::string, std::string>> variables(const std::string& url) const {
    return {{"cli_exec_Linux_x86_64", kExec},
            {"cli_exec_Darwin_arm64", kExec},
            {"cli_sha1", archiveSha1},
            {"cli_url", url},
            {"cli_version", "1.0"},
            {"min_free_mb", "1"},
            {"use_local_snapshot", "false"},
            {"OMBRIX_ADDRESS", "127.0.0.1"},
            {"OMBRIX_PORT", ""},
            {"OMBRIX_USE_TLS", "false"},
            {"OMBRIX_SELF_DELETE_ON_EXIT", "false"},
            {"OMBRIX_NO_SHUTDOWN_ON_DISCONNECT", "false"}};
  }

  // `hidden` tools are missing from PATH; `stubs` replace tools. `sleep` always returns at once.
  ScriptRun run(const std::string& shell, std::vector<std::pair<std::string, std::string>> variables,
                const std::function<Reply(const std::string&)>& onLine, std::set<std::string> hidden = {},
                std::map<std::string, std::string> stubs = {}, const std::string& prelude = "") {
    const fs::path bin = dir_.path() / ("bin" + std::to_string(runs_++));
    stubs.emplace("sleep", "exit 0");
    makeToolDirectory(bin, hidden, stubs);
    std::string shellPath = shell, script = prelude + scriptText();
    std::vector<std::string> words;
    if (shell.size() > 3 && shell.substr(shell.size() - 3) == " sh") {
      // busybox sh: a wrapper script that runs the applet.
      const fs::path wrapper = dir_.path() / "busybox-sh";
      std::ofstream(wrapper) << "#!/bin/sh\nexec " << shell << " \"$@\"\n";
      fs::permissions(wrapper, fs::perms::owner_all);
      shellPath = wrapper.string();
    }
    return runScript(shellPath, script, variables,
                     {{"PATH", bin.string()}, {"HOME", home().string()}, {"FAKE_AGENT_OUT", agentOut().string()}}, onLine);
  }

  // Answers the daemon's transfers with `file` and nothing else.
  std::function<Reply(const std::string&)> transfers(const fs::path& file, std::vector<std::string>* requests = nullptr) const {
    return [file, requests](const std::string& line) -> Reply {
      static const std::string prefix = "~STATE: download file ";
      if (line.rfind(prefix, 0) != 0) return {};
      const std::string request = line.substr(prefix.size());
      const size_t split = request.find(":::");
      if (requests) requests->push_back(request.substr(0, split));
      fs::copy_file(file, request.substr(split + 3), fs::copy_options::overwrite_existing);
      return {"~END DOWNLOAD FILE " + request.substr(0, split) + "\n\n"};
    };
  }

  std::string archiveSha1;

 private:
  TempDirectory dir_{"omx"};
  int runs_ = 0;
};

std::vector<std::pair<std::string, std::string>> with(std::vector<std::pair<std::string, std::string>> vars, const std::string& name,
                                                      const std::string& value) {
  for (auto& [k, v] : vars) {
    if (k == name) {
      v = value;
      return vars;
    }
  }
  vars.emplace_back(name, value);
  return vars;
}

Reply none(const std::string&) { return {}; }

TEST(OmbrixDeployScript, FatalErrorsEndWithTheirCodes) {
  for (const auto& shell : shells()) {
    SCOPED_TRACE(shell);
    struct Case {
      std::string name;
      int code;
      std::string errorPrefix;
    };
    {
      Host host;
      auto run = host.run(shell, with(host.variables("inline://a"), "min_free_mb", "999999999"), none);
      EXPECT_EQ(run.exitCode, 82);
      EXPECT_TRUE(run.sawPrefix("~ERROR: Error: Free disk space under '" + host.cache().string() + "' is less than 999999999 MB. Only "));
      EXPECT_TRUE(run.saw("~EXIT-CODE: 82"));
    }
    {
      Host host;
      auto run = host.run(shell, with(host.variables("inline://a"), "cli_sha1", std::string(40, '0')), host.transfers(host.archive()));
      EXPECT_EQ(run.exitCode, 83);
      EXPECT_TRUE(run.saw("~ERROR: Checksum checking failed for inline://a, could not continue"));
      EXPECT_TRUE(run.sawPrefix("~WARN: ! Checksum mismatch for "));
    }
    {
      Host host;
      auto run = host.run(shell, host.variables("ftp://h/a.tar.gz"), none);
      EXPECT_EQ(run.exitCode, 83);
      EXPECT_TRUE(run.saw("~ERROR: Unsupported url scheme: ftp://h/a.tar.gz"));
    }
    {
      Host host;
      auto run = host.run(shell, host.variables("inline://a"), none, {}, {{"uname", "case \"$1\" in -s) echo FreeBSD;; *) echo amd64;; esac"}});
      EXPECT_EQ(run.exitCode, 87);
      EXPECT_TRUE(run.saw("~ERROR: Unsupported system: FreeBSD"));
      EXPECT_FALSE(fs::exists(host.cache()));
    }
    {
      Host host;
      const fs::path garbage = host.cache().parent_path() / "garbage";
      std::ofstream(garbage) << "not an archive";
      auto run = host.run(shell, with(host.variables("inline://a"), "cli_sha1", deploy::DefaultOmbrixArchiveDownloader::sha1("not an archive")),
                          host.transfers(garbage));
      EXPECT_EQ(run.exitCode, 88);
      EXPECT_TRUE(run.saw("~ERROR: Failed to extract file " + host.agentDir().string() + ".tar.gz, could not continue"));
      EXPECT_FALSE(fs::exists(host.agentDir()));
    }
    {
      Host host;
      auto run = host.run(shell, host.variables("inline://a"), host.transfers(host.archive()), {"tar"});
      EXPECT_EQ(run.exitCode, 89);
      EXPECT_TRUE(run.saw("~ERROR: 'tar' command is required, could not continue"));
    }
    {
      Host host;
      auto run = host.run(shell, host.variables("unsupported"), none);
      EXPECT_EQ(run.exitCode, 90);
      EXPECT_TRUE(run.saw("~EXIT-CODE: 90"));
    }
  }
}

TEST(OmbrixDeployScript, AgentCommandLines) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<std::string> args;
  };
  const std::vector<Case> table = {
      {{}, {"grpc-server", "--address=127.0.0.1", "--json-output"}},
      {{{"OMBRIX_PORT", "0"}}, {"grpc-server", "--address=127.0.0.1", "--json-output", "--port=0"}},
      {{{"OMBRIX_PORT", "8080"}, {"OMBRIX_SELF_DELETE_ON_EXIT", "true"}, {"OMBRIX_NO_SHUTDOWN_ON_DISCONNECT", "true"}},
       {"grpc-server", "--address=127.0.0.1", "--json-output", "--port=8080", "--self-delete-on-exit", "--no-shutdown-on-disconnect"}},
      {{{"OMBRIX_SELF_DELETE_ON_EXIT", "TRUE"}, {"OMBRIX_NO_SHUTDOWN_ON_DISCONNECT", "yes"}, {"OMBRIX_ADDRESS", "a b;c"}},
       {"grpc-server", "--address=a b;c", "--json-output"}},
  };
  for (const auto& shell : shells()) {
    for (const auto& c : table) {
      Host host;
      auto vars = host.variables("inline://a");
      for (const auto& [k, v] : c.settings) vars = with(vars, k, v);
      std::vector<std::string> requests;
      auto run = host.run(shell, vars, host.transfers(host.archive(), &requests));
      ASSERT_EQ(run.exitCode, 0) << shell;
      std::vector<std::string> expected = {"EXEC:" + host.agentDir().string() + "/" + Host::kExec};
      for (const auto& a : c.args) expected.push_back("ARG:" + a);
      expected.push_back("STDIN-BEGIN");
      expected.push_back("STDIN-END");
      std::vector<std::string> got;
      std::istringstream lines(readWhole(host.agentOut()));
      for (std::string l; std::getline(lines, l);) got.push_back(l);
      EXPECT_EQ(got, expected) << shell;
      EXPECT_EQ(requests, std::vector<std::string>{"inline://a"});
      EXPECT_TRUE(run.saw("~END DEPLOY SCRIPT"));
      EXPECT_TRUE(run.sawPrefix("~DEBUG: App-level options set: "));
    }
  }
}

// The agent reads the rest of the script's input itself (its three PEM blocks, then it stops), so the
// TLS text reaches it as the daemon wrote it.
TEST(OmbrixDeployScript, TlsTextReachesTheAgentOnItsInput) {
  for (const auto& shell : shells()) {
    const std::vector<std::string> table = {
        "-----BEGIN C-----\n  x\\n y  \n~END TLS DATA\nnot for the agent\n",
        "line one\npartial",
    };
    for (const auto& tls : table) {
      Host host;
      auto transfers = host.transfers(host.archive());
      auto onLine = [&, tls = tls](const std::string& line) -> Reply {
        if (line == "~END DEPLOY SCRIPT") return {tls, true};
        return transfers(line);
      };
      auto run = host.run(shell, with(host.variables("inline://a"), "OMBRIX_USE_TLS", "true"), onLine);
      ASSERT_EQ(run.exitCode, 0) << shell;
      const std::string out = readWhole(host.agentOut());
      const size_t begin = out.find("STDIN-BEGIN\n") + 12;
      // After a transfer by the daemon its empty line comes first.
      EXPECT_EQ(out.substr(begin, out.find("STDIN-END") - begin), "\n" + tls) << shell;
      EXPECT_NE(out.find("ARG:--use-tls"), std::string::npos);
    }
  }
}

// The private key never sits in a shell variable or in a command's arguments: every printf (the one
// command that could carry it, and not built into every sh) records its arguments and the shell's
// variables, and so does the end of the script.
TEST(OmbrixDeployScript, TheTlsKeyIsInNoVariableAndNoCommandLine) {
  const std::string key = "-----BEGIN PRIVATE KEY-----\nS3CR3T-KEY-BYTES\n-----END PRIVATE KEY-----\n";
  for (const auto& shell : shells()) {
    Host host;
    TempDirectory seen("omxk");
    const fs::path record = seen.path() / "record";
    const std::string prelude = "printf() { { echo \"ARGS: $*\"; set; } >> " + shellQuoted(record.string()) +
                                "; command printf \"$@\"; }\ntrap '{ echo EXIT; set; } >> " + shellQuoted(record.string()) +
                                "' EXIT\n";
    auto transfers = host.transfers(host.archive());
    auto onLine = [&](const std::string& line) -> Reply {
      if (line == "~END DEPLOY SCRIPT") return {"CERT\n" + key + "CA\n~END TLS DATA\n", true};
      return transfers(line);
    };
    auto run = host.run(shell, with(host.variables("inline://a"), "OMBRIX_USE_TLS", "true"), onLine, {}, {}, prelude);
    ASSERT_EQ(run.exitCode, 0) << shell;
    const std::string recorded = readWhole(record);
    EXPECT_NE(recorded.find("EXIT"), std::string::npos) << shell;
    EXPECT_EQ(recorded.find("S3CR3T-KEY-BYTES"), std::string::npos) << shell;
    EXPECT_NE(readWhole(host.agentOut()).find(key), std::string::npos) << shell;
  }
}

TEST(OmbrixDeployScript, CacheIsReusedOnlyWhenComplete) {
  for (const auto& shell : shells()) {
    Host host;
    std::vector<std::string> requests;
    auto first = host.run(shell, host.variables("inline://a"), host.transfers(host.archive(), &requests));
    ASSERT_EQ(first.exitCode, 0);
    EXPECT_TRUE(fs::exists(host.agentDir() / ".extracted"));
    EXPECT_TRUE(first.saw("~DEBUG: sha1 checksum is " + host.archiveSha1 + ". Checking it"));
    EXPECT_FALSE(fs::exists(host.agentDir().string() + ".tar.gz"));
    struct stat info {};
    ::stat(host.agentDir().c_str(), &info);
    EXPECT_EQ(info.st_mode & 077, 0u) << "the cache is the user's own";

    auto second = host.run(shell, host.variables("inline://a"), host.transfers(host.archive(), &requests));
    EXPECT_EQ(second.exitCode, 0);
    EXPECT_TRUE(second.saw("~STATUS: using-local-ombrix:::" + host.agentDir().string()));
    EXPECT_FALSE(second.sawPrefix("~STATUS: download-remote-ombrix"));
    EXPECT_EQ(requests.size(), 1u);

    // An extraction that stopped before its marker: the directory is not taken for a build.
    fs::remove(host.agentDir() / ".extracted");
    auto third = host.run(shell, host.variables("inline://a"), host.transfers(host.archive(), &requests));
    EXPECT_EQ(third.exitCode, 0);
    EXPECT_TRUE(third.saw("~DEBUG: cli directory " + host.agentDir().string() + " exists but is corrupted, removing"));
    EXPECT_TRUE(third.saw("~STATUS: download-remote-ombrix:::inline://a"));
    EXPECT_TRUE(fs::exists(host.agentDir() / ".extracted"));
    EXPECT_EQ(requests.size(), 2u);
  }
}

TEST(OmbrixDeployScript, LocalBuildAndDirectoryOverride) {
  for (const auto& shell : shells()) {
    Host host;
    const fs::path agent = host.cache().parent_path() / "local-agent";
    std::ofstream(agent) << kFakeAgent;
    std::vector<std::string> requests;
    auto run = host.run(shell, with(with(host.variables("unsupported"), "use_local_snapshot", "true"), "cli_sha1", "unsupported"),
                        host.transfers(agent, &requests));
    ASSERT_EQ(run.exitCode, 0) << shell;
    EXPECT_EQ(requests, std::vector<std::string>{"local-snapshot://Linux_x86_64"});
    EXPECT_TRUE(run.saw("~DEBUG: using snapshot version of ombrix"));
    EXPECT_TRUE(run.saw("~DEBUG: sha1 checksum is skipped"));
    EXPECT_FALSE(fs::exists(host.agentDir() / ".extracted"));
    EXPECT_NE(readWhole(host.agentOut()).find("ARG:grpc-server"), std::string::npos);

    // A directory given by the override file is used as it is.
    const fs::path given = host.cache().parent_path() / "given";
    fs::create_directories(given);
    fs::copy_file(agent, given / Host::kExec);
    fs::permissions(given / Host::kExec, fs::perms::owner_all);
    host.writeOverride("cache_dir=" + shellQuoted(host.cache().string()) + "\ncli_dir_path=" + shellQuoted(given.string()) + "\n");
    auto overridden = host.run(shell, host.variables("unsupported"), none);
    EXPECT_EQ(overridden.exitCode, 0);
    EXPECT_TRUE(overridden.saw("~DEBUG: cli directory path is already set to " + given.string()));
    EXPECT_NE(readWhole(host.agentOut()).find("EXEC:" + (given / Host::kExec).string()), std::string::npos);
  }
}

TEST(OmbrixDeployScript, DarwinRoadStartsTheAgentThroughPerl) {
  if (!fs::exists("/usr/bin/perl")) GTEST_SKIP() << "no /usr/bin/perl";
  for (const auto& shell : shells()) {
    Host host;
    const fs::path overrideDir = host.home() / "Library/Application Support/Velmora/OmbrixDeploy";
    fs::create_directories(overrideDir);
    std::ofstream(overrideDir / "env.sh") << "cache_dir=" << shellQuoted(host.cache().string()) << "\n";
    auto run = host.run(shell, host.variables("inline://a"), host.transfers(host.archive()), {"setsid"},
                        {{"uname", "case \"$1\" in -s) echo Darwin;; *) echo arm64;; esac"}});
    ASSERT_EQ(run.exitCode, 0) << shell;
    EXPECT_TRUE(run.saw("~DEBUG: sourcing env override file at " + (overrideDir / "env.sh").string()));
    EXPECT_TRUE(run.saw("~DEBUG: env override file is missing at /Library/Application Support/Velmora/OmbrixDeploy/env.sh, not sourcing"));
    EXPECT_NE(readWhole(host.agentOut()).find("ARG:grpc-server"), std::string::npos);
  }
}

TEST(OmbrixDeployScript, ShellcheckFindsNothing) {
  auto shellcheck = findProgram("shellcheck");
  if (!shellcheck) GTEST_SKIP() << "shellcheck is not installed";
  auto result = runCommand({shellcheck->string(), "-s", "sh", DEPLOY_SCRIPT});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  const std::string ps1 = readWhole(fs::path(DEPLOY_SCRIPT).parent_path() / "ssh-deploy-script.ps1");
  ASSERT_GE(ps1.size(), 2u);
  EXPECT_EQ(ps1.substr(0, 2), std::string("\xff\xfe"));
  std::string ascii;
  for (size_t i = 2; i < ps1.size(); i += 2) ascii += ps1[i];
  EXPECT_NE(ascii.find("Write-Host '~EXIT-CODE: 87'"), std::string::npos);
  EXPECT_NE(ascii.find("exit 87"), std::string::npos);
}

}  // namespace
}  // namespace app::daemon::ombrix::testing
