// The deployer end to end: the loopback sshd as the remote host, the deploy script of this folder, a fake
// vendor host on 127.0.0.1 over TLS, and a stand-in agent archive (bin/satchelcli and jre/bin/java).
#include "applib/logger/recording_logger.h"
#include "daemon/openssh/impl/output_dump.h"
#include "daemon/openssh/tests/ssh_harness.h"
#include "daemon/toolagent/deploy/deployer.h"
#include "daemon/toolagent/deploy/tests/fake_vendor_host.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <fstream>

namespace app::daemon::agent::deploy {
namespace {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
using app::daemon::openssh::testing::LoopbackSshd;
using app::daemon::openssh::testing::ScriptedPromptHandler;
using app::daemon::openssh::testing::SshStack;
using app::daemon::openssh::testing::TempDirectory;
using testing::FakeVendorHost;

void writeFile(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The stand-in agent: passes its self-check when its runtime's java exists, and otherwise acts as the
// control file says: "blocked" starts a main instance (a process that waits forever) and refuses with 55 once; "pid=<n>"
// refuses with 55 naming <n>; anything else prints the result line and stays.
const char* kFakeAgent = R"SH(#!/bin/sh
case "$*" in
  *self-check*) [ -x "$SATCHEL_JAVA_HOME/bin/java" ] && exit 0; exit 1 ;;
esac
mode=""
if [ -n "${FAKE_AGENT_CONTROL:-}" ] && [ -f "$FAKE_AGENT_CONTROL" ]; then mode="$(cat "$FAKE_AGENT_CONTROL")"; fi
case "$mode" in
  blocked)
    rm -f "$FAKE_AGENT_CONTROL"
    tail -f /dev/null </dev/null >/dev/null 2>&1 &
    echo "$!" > "$FAKE_AGENT_CONTROL.pid"
    echo "~MAIN_INSTANCE_PID $!"
    exit 55 ;;
  pid=*)
    echo "~MAIN_INSTANCE_PID ${mode#pid=}"
    exit 55 ;;
esac
echo "$*" > "$FAKE_AGENT_CONTROL.args"
echo '{"level":"INFO","message":"agent starting"}'
echo '~RESULT: {"rpcListenOn":{"type":"tcp","address":"127.0.0.1","port":4001},"restListenOn":{"type":"tcp","address":"127.0.0.1","port":4002},"authToken":"'"$FAKE_AGENT_TOKEN"'"}'
exec tail -f /dev/null </dev/null >/dev/null 2>&1
)SH";

// The agent archive of one build: satchelcli-<build>/bin/satchelcli and .../jre/bin/java.
std::string makeAgentArchive(const fs::path& workDirectory, const std::string& build) {
  const fs::path top = workDirectory / ("satchelcli-" + build);
  const auto executable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
  writeFile(top / "bin" / "satchelcli", kFakeAgent, executable);
  writeFile(top / "jre" / "bin" / "java", "#!/bin/sh\nexit 0\n", executable);
  writeFile(top / "build.txt", build);
  const fs::path archive = workDirectory / (build + ".tar.gz");
  const std::string command = "tar -C '" + workDirectory.string() + "' -czf '" + archive.string() + "' 'satchelcli-" + build + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("tar failed");
  return readFile(archive);
}

// Keeps the dump handle of every SSH process of a deployment.
class RecordingDumpSink final : public app::daemon::openssh::SshOutputDumpSink {
 public:
  void add(std::shared_ptr<app::daemon::openssh::SshOutputDumpHandle> handle) override {
    std::lock_guard lock(mutex_);
    handles_.push_back(std::dynamic_pointer_cast<app::daemon::openssh::impl::DumpFilesHandle>(handle));
  }
  std::vector<std::shared_ptr<app::daemon::openssh::impl::DumpFilesHandle>> handles() {
    std::lock_guard lock(mutex_);
    return handles_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<app::daemon::openssh::impl::DumpFilesHandle>> handles_;
};

// One vendor host for the whole program: the download layer reads its trust once per process.
FakeVendorHost& vendorHost() {
  static FakeVendorHost* host = [] {
    auto* made = new FakeVendorHost();
    static TempDirectory settings("vven");
    made->writeAuthority(settings.path() / "ca.pem");
    ::setenv("SSL_CERT_FILE", (settings.path() / "ca.pem").c_str(), 1);
    ::setenv("VELMORA_DAEMON_SATCHEL_DOWNLOAD_HOST", made->base().c_str(), 1);
    ::setenv("VELMORA_DAEMON_CACHE_DIRECTORY", (settings.path() / "daemon-cache").c_str(), 1);
    return made;
  }();
  return *host;
}

std::string archivePath(const std::string& build) { return "/satchel/agent/satchelcli-linux-x64-" + build + "-nojre.tar.gz"; }

std::string uniqueBuild() {
  static std::atomic<int> next{1};
  return "7.0." + std::to_string(::getpid()) + "." + std::to_string(next++);
}

bool processGone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

class AgentDeployerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_.emplace(app::logger::Companion::instance()->setGlobalDelegate(recorder_));
    build_ = uniqueBuild();
    token_ = "TOKEN-SECRET-" + build_;
    archive_ = makeAgentArchive(work_.path(), build_);
    host().serve(archivePath(build_), archive_);
    host().serve(archivePath(build_) + ".sha256", app::network::toHashString(archive_) + "\n");
  }
  void TearDown() override { handle_.reset(); }

  FakeVendorHost& host() { return vendorHost(); }

  // The remote override file: the remote cache in this test's directory, the vendor host trusted, and `extra`.
  void writeOverrides(const std::string& extra = "") {
    writeFile(xdg() / "Velmora" / "SatchelSshDeploy" / "env.sh",
              "cache_dir='" + remoteCache().string() + "'\nexport CURL_CA_BUNDLE='" + (work_.path() / "ca.pem").string() +
                  "'\nexport FAKE_AGENT_CONTROL='" + control().string() + "'\nexport FAKE_AGENT_TOKEN='" + token_ + "'\n" + extra);
    host().writeAuthority(work_.path() / "ca.pem");
  }
  fs::path xdg() const { return work_.path() / "xdg"; }
  fs::path remoteCache() const { return work_.path() / "remote-cache"; }
  fs::path control() const { return work_.path() / "control"; }

  struct Outcome {
    DaemonAgentDeployResult result;
    int deployingCalls = 0;
    std::string dumped;  // every dumped line of the deployment's SSH processes
  };

  Outcome deploy() {
    std::optional<Outcome> outcome;
    const auto config = sshd_.writeClientConfig("agent", {sshd_.knownHostsLine()},
                                                {"IdentityFile " + sshd_.authorizedKey().privateKey.string(), "SetEnv XDG_CONFIG_HOME=" + xdg().string()});
    SshStack stack;
    stack.run([&](SshStack& s) -> rt::Task<void> {
      auto calls = std::make_shared<std::atomic<int>>(0);
      std::function<void()> onDeploying = [calls] { ++*calls; };
      auto prompts = std::make_shared<ScriptedPromptHandler>();
      auto target = s.connectionTo(sshd_, config);
      auto dumps = std::make_shared<RecordingDumpSink>();
      auto result = co_await DaemonAgentDeployer::instance().deploy(*s.components().sshConnectionService, prompts, dumps, target, build_,
                                                                    false, onDeploying);
      if (auto* deployed = std::get_if<deploy_result::Deployed>(&result)) {
        deployed->process->close(true);
        co_await deployed->process->awaitFinished();
      }
      std::string dumped;
      for (const auto& handle : dumps->handles()) {
        if (!handle) continue;
        co_await rt::Join(handle->job());
        for (const auto& file : handle->files()) dumped += readFile(file);
      }
      outcome = Outcome{std::move(result), calls->load(), std::move(dumped)};
    });
    return std::move(*outcome);
  }

  std::string allLogText() {
    std::lock_guard lock(recorder_->mutex);
    std::string text;
    for (const auto& record : recorder_->records) {
      text += record.message.value_or("") + "\n";
      if (record.cause) text += quill::util::MessageOf(record.cause) + "\n";
    }
    return text;
  }
  size_t warningsStartingWith(const std::string& prefix) {
    size_t count = 0;
    for (const auto& message : recorder_->messages(app::logger::Level::WARN)) count += message.rfind(prefix, 0) == 0;
    return count;
  }
  void expectNoTokenLogged() { EXPECT_EQ(allLogText().find(token_), std::string::npos) << "the agent's token reached the log"; }

  LoopbackSshd sshd_{app::daemon::openssh::testing::SshdOptions{false, {"AcceptEnv XDG_CONFIG_HOME"}}};
  TempDirectory work_{"vtad"};
  std::string build_;
  std::string token_;
  std::string archive_;
  std::shared_ptr<app::logger::RecordingLogger> recorder_ = std::make_shared<app::logger::RecordingLogger>();
  std::optional<app::logger::DelegateHandle> handle_;
};

const deploy_result::ProcessFailed& failedOf(const DaemonAgentDeployResult& result) {
  if (const auto* failed = std::get_if<deploy_result::ProcessFailed>(&result)) return *failed;
  throw std::runtime_error("not a failed script run");
}

TEST_F(AgentDeployerTest, FreshHostDownloadsTheAgentItselfAndThenReusesIt) {
  writeOverrides();
  const auto first = deploy();
  const auto* deployed = std::get_if<deploy_result::Deployed>(&first.result);
  ASSERT_TRUE(deployed) << allLogText();
  EXPECT_EQ(deployed->connectionDetails,
            (DaemonConnectionDetails{listen_on::Tcp{"127.0.0.1", 4001}, listen_on::Tcp{"127.0.0.1", 4002}, token_}));
  EXPECT_EQ(first.deployingCalls, 1);
  EXPECT_NE(first.dumped.find("~RESULT: <hidden>"), std::string::npos) << first.dumped;
  EXPECT_EQ(first.dumped.find(token_), std::string::npos) << "the agent's token reached the SSH output dump";
  EXPECT_TRUE(fs::exists(remoteCache() / ("satchelcli-" + build_) / ".extracted"));
  EXPECT_FALSE(fs::exists(remoteCache() / ("satchelcli-" + build_ + ".tar.gz")));
  EXPECT_EQ(readFile(fs::path(control().string() + ".args")), "--structured-logging agent\n");
  EXPECT_EQ(host().requestsFor(archivePath(build_)), 1u);
  EXPECT_EQ(warningsStartingWith("Failed to deploy agent"), 0u);
  EXPECT_EQ(warningsStartingWith("Failed to decode"), 0u);

  const auto second = deploy();
  ASSERT_TRUE(std::holds_alternative<deploy_result::Deployed>(second.result)) << allLogText();
  EXPECT_EQ(host().requestsFor(archivePath(build_)), 1u) << "a cached agent is not fetched again";
  expectNoTokenLogged();
}

TEST_F(AgentDeployerTest, HostWithoutCurlOrWgetGetsTheArchiveFromTheDaemon) {
  const fs::path tools = work_.path() / "tools";
  fs::create_directories(tools);
  for (const fs::path directory : {"/usr/bin", "/bin"}) {
    for (const auto& entry : fs::directory_iterator(directory)) {
      const std::string name = entry.path().filename().string();
      if (name == "curl" || name == "wget" || fs::exists(fs::symlink_status(tools / name))) continue;
      fs::create_symlink(entry.path(), tools / name);
    }
  }
  writeOverrides("PATH='" + tools.string() + "'\n");
  const auto outcome = deploy();
  ASSERT_TRUE(std::holds_alternative<deploy_result::Deployed>(outcome.result)) << allLogText();
  const std::string url = host().url(archivePath(build_));
  const auto infos = recorder_->messages(app::logger::Level::INFO);
  EXPECT_NE(std::find_if(infos.begin(), infos.end(), [&](const std::string& m) { return m.rfind("Received request to upload file '" + url + "'", 0) == 0; }),
            infos.end());
  EXPECT_NE(std::find_if(infos.begin(), infos.end(), [&](const std::string& m) { return m.rfind("Uploaded '", 0) == 0; }), infos.end());
  EXPECT_EQ(host().requestsFor(archivePath(build_)), 1u) << "downloaded by the daemon once";
  EXPECT_TRUE(fs::exists(remoteCache() / ("satchelcli-" + build_) / ".extracted"));
  expectNoTokenLogged();
}

TEST_F(AgentDeployerTest, ScriptFailuresBecomeClassifiedResults) {
  {
    host().serve(archivePath(build_) + ".sha256", std::string(64, 'e'));
    writeOverrides();
    const auto outcome = deploy();
    const auto& failed = failedOf(outcome.result);
    EXPECT_EQ(failed.exitCode, 83);
    EXPECT_EQ(failed.scriptError, "Checksum checking failed for " + host().url(archivePath(build_)) + ", could not continue");
    EXPECT_EQ(warningsStartingWith("Failed to deploy agent for environment: "), 1u);
    EXPECT_EQ(warningsStartingWith("Found Satchel App"), 0u);
  }
  {
    host().serve(archivePath(build_) + ".sha256", app::network::toHashString(archive_));
    writeOverrides("min_free_mb=2000000000\n");
    const auto outcome = deploy();
    const auto& failed = failedOf(outcome.result);
    EXPECT_EQ(failed.exitCode, 82);
    const auto space = failed.insufficientDiskSpace();
    ASSERT_TRUE(space) << failed.scriptError.value_or("no script error");
    EXPECT_EQ(space->path, remoteCache().string());
    EXPECT_EQ(space->requiredMb, 2000000000);
    EXPECT_FALSE(failed.isAuthenticationProblem());
  }
}

TEST_F(AgentDeployerTest, BlockingMainInstanceIsKilledAndTheDeployRunsAgain) {
  writeOverrides();
  writeFile(control(), "blocked");
  const auto outcome = deploy();
  ASSERT_TRUE(std::holds_alternative<deploy_result::Deployed>(outcome.result)) << allLogText();
  EXPECT_EQ(outcome.deployingCalls, 2) << "once per session";
  EXPECT_EQ(warningsStartingWith("Found Satchel App / Agent that malforms deploy. Killing it."), 1u);
  EXPECT_EQ(warningsStartingWith("Failed to kill Satchel"), 0u);
  const int pid = std::stoi(readFile(fs::path(control().string() + ".pid")));
  EXPECT_TRUE(processGone(pid)) << "the main instance " << pid << " still runs";
  expectNoTokenLogged();
}

TEST_F(AgentDeployerTest, MainInstanceIdsOutsideTheProcessRangeKillNothing) {
  for (const std::string pid : {"-1", "0", "4294967296"}) {
    writeOverrides();
    writeFile(control(), "pid=" + pid);
    {
      std::lock_guard lock(recorder_->mutex);
      recorder_->records.clear();
    }
    const auto outcome = deploy();
    const auto& failed = failedOf(outcome.result);
    EXPECT_EQ(failed.exitCode, 55) << pid;
    EXPECT_EQ(warningsStartingWith("Found Satchel App"), 0u) << pid;
    EXPECT_EQ(outcome.deployingCalls, 1) << pid;
  }
}

TEST_F(AgentDeployerTest, MissingOrFailingDigestLeavesTheHostWithoutAnAgent) {
  const std::string digestPath = archivePath(build_) + ".sha256";
  const struct {
    app::daemon::network::testing::Reply reply;
    size_t requests;
  } cases[] = {{{404, {}, "gone"}, 1}, {{500, {}, "broken"}, 3}};
  for (const auto& c : cases) {
    build_ = uniqueBuild();
    const std::string path = archivePath(build_) + ".sha256";
    host().serve(path, c.reply);
    writeOverrides();
    const auto outcome = deploy();
    const auto& failed = failedOf(outcome.result);
    EXPECT_EQ(failed.exitCode, 90);
    EXPECT_EQ(failed.scriptError, "Satchel Agent build is unavailable");
    EXPECT_EQ(host().requestsFor(path), c.requests) << c.reply.status;
  }
}

}  // namespace
}  // namespace app::daemon::agent::deploy
