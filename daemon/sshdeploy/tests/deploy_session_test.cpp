// Whole deployments in command mode against the loopback sshd: the shipped bootstrap receives the
// variables and the test script, a file request is answered by an upload, and the script's result, its
// failures and the session's rules come back as the deployer sees them.

#include "applib/logger/recording_logger.h"
#include "daemon/sshdeploy/deploy_session.h"
#include "daemon/sshdeploy/file_transfer.h"
#include "daemon/sshdeploy/tests/deploy_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace app::daemon::ssh::deploy::testing {
namespace {

using app::logger::Level;
using app::logger::RecordingLogger;

class TestScripts final : public DeployScriptSet {
 public:
  explicit TestScripts(std::string posix) : posix_(std::move(posix)) {}
  std::string getDeployShellScriptContent() const override { return posix_; }
  std::string getDeployPowershellScriptContent() const override { return "Write-Host '~RESULT: {}'\r\n"; }
  std::string getPosixBootstrapScriptOneliner() const override { return ResourceDeployScripts("agent").getPosixBootstrapScriptOneliner(); }
  std::string getPowershellBootstrapScriptOneliner() const override {
    return ResourceDeployScripts("agent").getPowershellBootstrapScriptOneliner();
  }

 private:
  std::string posix_;
};

// Connection details: the JSON object of the "~RESULT: " line.
class ResultCallbacks final : public SshDeployOutputCallbacks<std::string> {
 public:
  std::optional<std::string> tryParseResult(const std::string& line) override {
    return SshDeployLineProtocol::extractJsonPayload(line, "~RESULT: ", hidePayloadAfter("~RESULT: "));
  }
  Task<void> handleCustomStdoutLine(std::string line) override {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
    co_return;
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

class UploadingHandler final : public SshDeployDownloadRequestHandler {
 public:
  explicit UploadingHandler(std::filesystem::path source) : source_(std::move(source)) {}
  Task<void> handleDownloadRequest(std::string url, std::string remotePath, std::shared_ptr<SshConnection> connection,
                                   std::shared_ptr<SshProcess> process, bool isWindows) override {
    requests.push_back({url, remotePath});
    rt::StateVar<float> progress(0.0f);
    co_await FileTransferFuncs::uploadFile(source_, remotePath, progress, connection, isWindows, nullptr);
    const std::string end = "~END DOWNLOAD FILE " + url + (isWindows ? "\r\n" : "\n");
    process->consumeInput(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(end.data()), end.size()));
  }
  std::vector<DownloadFileRequest> requests;

 private:
  std::filesystem::path source_;
};

class PrefixLogging final : public SshDeployLoggingCallbacks {
 public:
  std::string getLogMessagePrefix(const std::string& environmentId, const std::string& name) override {
    return "[" + environmentId + "/" + name + "] ";
  }
  std::string maskLogLine(const std::string& line) override { return hidePayloadAfter("~RESULT: ")(line); }
};

std::string hexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return hexOf(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

bool anyLogContains(RecordingLogger& logger, const std::string& text) {
  std::lock_guard lock(logger.mutex);
  for (const auto& record : logger.records) {
    if (record.message && record.message->find(text) != std::string::npos) return true;
  }
  return false;
}

class TlsData final : public SshDeployStdinDataProvider {
 public:
  std::optional<std::string> getStdinData() override { return std::string("secret tls text\n~END TLS DATA\n"); }
};

struct Deployment {
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  std::shared_ptr<ResultCallbacks> callbacks = std::make_shared<ResultCallbacks>();
  std::shared_ptr<UploadingHandler> handler;
  rt::Scope agentScope = rt::MakeScope(rt::Context(rt::dispatchers::Default()));
  std::unique_ptr<SshDeploySession<std::string>> session;

  Deployment(std::shared_ptr<SshConnection> connection, std::string script, DeployVariables variables, std::filesystem::path upload,
             std::shared_ptr<SshDeployStdinDataProvider> stdinData = nullptr) {
    handler = std::make_shared<UploadingHandler>(std::move(upload));
    session = std::make_unique<SshDeploySession<std::string>>(DeploymentTarget::Auto, std::move(connection), agentScope, std::move(variables),
                                                              "env-1", logger, std::make_shared<TestScripts>(std::move(script)), callbacks,
                                                              handler, std::make_shared<PrefixLogging>(), std::move(stdinData));
  }
  ~Deployment() { agentScope.job()->Cancel(); }
};

const char* kEchoScript = R"SH(hex() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }
for name in $NAMES; do
  eval "value=\"\$$name\""
  echo "~HEX: $name $(hex "$value")"
done
tmp="$TARGET.tmp.$$"
: > "$tmp"
echo "~STATE: download file test://payload:::$tmp"
while IFS= read -r l; do
  case "$l" in
    "~END DOWNLOAD FILE test://payload"*) break ;;
  esac
done
echo "~RESULT: hidden-token-123"
echo "~END DEPLOY SCRIPT"
echo "~RESULT: {\"sha\": \"$(sha256sum "$tmp" | cut -c1-64)\", \"size\": $(wc -c < "$tmp")}"
exec sleep 600
)SH";

TEST(DeploySession, CommandModeDeliversVariablesAndAnswersFileRequests) {
  LoopbackSshd sshd;
  TempDirectory local("vdep");
  std::string payload;
  for (uint32_t i = 0; i < 300000; ++i) payload += static_cast<char>((i * 7919u) % 251u);
  writeFile(local.path() / "payload", payload);

  // The first variable in sorted order puts a 4-byte character on units 999 and 1000 of the script.
  const std::string boundaryPrefix = "A0='";
  const std::vector<std::pair<std::string, std::string>> values{
      {"A0", std::string(999 - boundaryPrefix.size(), 'p') + "\U0001F600tail"},
      {"QUOTES", "it's \"quoted\" ''"},
      {"DOLLAR", "$HOME ${PATH} $(id) $1"},
      {"BACKQUOTE", "`id` ``"},
      {"BACKSLASH", "a\\b\\\\c\\0101\\n"},
      {"NEWLINE", "line1\nline2\n"},
      {"NONASCII", "caf\u00e9 \u2603 \u4e2d\u6587 \U0001F680"},
      {"EMPTY", ""},
  };
  DeployVariables variables(values.begin(), values.end());
  std::string names;
  for (const auto& [name, value] : values) names += name + " ";
  variables.push_back({"NAMES", names});
  variables.push_back({"TARGET", (local.path() / "received file").string()});

  withConnection(sshd, [&](std::shared_ptr<RecordingConnection> connection, SshStack&) -> rt::Task<void> {
    Deployment deployment(connection, kEchoScript, variables, local.path() / "payload");
    auto result = co_await deployment.session->deployEverything();
    auto* connected = std::get_if<deployment_result::Connected<std::string>>(&result);
    CO_ASSERT(connected != nullptr);
    const auto details = nlohmann::json::parse(connected->result);
    EXPECT_EQ(details["sha"], sha256Hex(payload));
    EXPECT_EQ(details["size"], payload.size());

    const auto lines = deployment.callbacks->seen();
    for (const auto& [name, value] : values) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), "~HEX: " + name + " " + hexOf(value)), lines.end()) << name;
    }
    EXPECT_NE(std::find(lines.begin(), lines.end(), "~END DEPLOY SCRIPT"), lines.end());
    CO_ASSERT(deployment.handler->requests.size() == 1u);
    EXPECT_EQ(deployment.handler->requests[0].url, "test://payload");

    // Command mode: the bootstrap as the remote command, no terminal.
    const auto commands = connection->commands();
    CO_ASSERT(!commands.empty());
    EXPECT_EQ(commands[0].words.size(), 3u);
    EXPECT_FALSE(commands[0].allocatePty);
    EXPECT_TRUE(connected->process->getDynamicForwardingPort().has_value());

    EXPECT_TRUE(anyLogContains(*deployment.logger, "env-1 STDOUT: ~RESULT: <hidden>"));
    EXPECT_FALSE(anyLogContains(*deployment.logger, "hidden-token-123"));
    EXPECT_FALSE(deployment.session->getErrorOutput().empty());

    try {
      co_await deployment.session->deployEverything();
      ADD_FAILURE() << "a session runs once";
    } catch (const quill::util::IllegalStateException& e) {
      EXPECT_EQ(std::string(e.what()), "env-1: the deploy session ran already. Create a new one.");
    }
    EXPECT_EQ(connection->commands().size(), commands.size());
    connected->process->close(true);
  });
}

TEST(DeploySession, ScriptErrorGivesProcessFailedWithTheScriptsCode) {
  LoopbackSshd sshd;
  TempDirectory local("vdef");
  const std::string script = "echo \"~MAIN_INSTANCE_PID 4294967296\"\necho \"~ERROR: first\"\necho \"~ERROR: no build for this host\"\n"
                             "echo \"~EXIT-CODE: 90\"\nexit 7\n";
  withConnection(sshd, [&](std::shared_ptr<RecordingConnection> connection, SshStack&) -> rt::Task<void> {
    Deployment deployment(connection, script, {}, local.path() / "none");
    auto result = co_await deployment.session->deployEverything();
    auto* failed = std::get_if<deployment_result::ProcessFailed>(&result);
    CO_ASSERT(failed != nullptr);
    EXPECT_EQ(failed->exitCode, std::optional<int32_t>(90));
    EXPECT_EQ(failed->scriptError, std::optional<std::string>("no build for this host"));
    EXPECT_TRUE(failed->sshErrors.empty());
    EXPECT_EQ(deployment.session->lastAttempt()->mainInstancePid.load(), 4294967296LL);
    const auto errors = deployment.logger->messages(Level::ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "[env-1/deploy_script] no build for this host"), errors.end());
    for (const auto& line : deployment.callbacks->seen()) EXPECT_EQ(line.rfind("~ERROR: ", 0), std::string::npos) << line;
  });
}

TEST(DeploySession, ExitWithoutDetailsUsesTheProcessCode) {
  LoopbackSshd sshd;
  TempDirectory local("vdex");
  withConnection(sshd, [&](std::shared_ptr<RecordingConnection> connection, SshStack&) -> rt::Task<void> {
    Deployment deployment(connection, "echo nothing to report\nexit 5\n", {}, local.path() / "none");
    auto result = co_await deployment.session->deployEverything();
    auto* failed = std::get_if<deployment_result::ProcessFailed>(&result);
    CO_ASSERT(failed != nullptr);
    EXPECT_EQ(failed->exitCode, std::optional<int32_t>(5));
    EXPECT_EQ(failed->scriptError, std::nullopt);
  });
}

TEST(DeploySession, StdinDataFollowsTheEndOfTheScript) {
  LoopbackSshd sshd;
  TempDirectory local("vdes");
  const std::string script = "echo \"~END DEPLOY SCRIPT\"\nIFS= read -r tls\nIFS= read -r end\n"
                             "echo \"~RESULT: {\\\"tls\\\": \\\"$tls\\\", \\\"end\\\": \\\"$end\\\"}\"\nexec sleep 600\n";
  withConnection(sshd, [&](std::shared_ptr<RecordingConnection> connection, SshStack&) -> rt::Task<void> {
    Deployment deployment(connection, script, {}, local.path() / "none", std::make_shared<TlsData>());
    auto result = co_await deployment.session->deployEverything();
    auto* connected = std::get_if<deployment_result::Connected<std::string>>(&result);
    CO_ASSERT(connected != nullptr);
    EXPECT_EQ(connected->result, "{\"tls\":\"secret tls text\",\"end\":\"~END TLS DATA\"}");
    connected->process->close(true);
  });
}

TEST(DeploySession, CancellingTheDeployerClosesTheProcess) {
  LoopbackSshd sshd;
  TempDirectory local("vdec");
  withConnection(sshd, [&](std::shared_ptr<RecordingConnection> connection, SshStack&) -> rt::Task<void> {
    Deployment deployment(connection, "echo waiting\nexec sleep 600\n", {}, local.path() / "none");
    auto deploy = [&]() -> Task<DeploymentResult<std::string>> { co_return co_await deployment.session->deployEverything(); };
    // The time limit only cancels the deployer; the test then waits for the process's own end.
    auto result = co_await rt::WithTimeoutOrNull(std::chrono::seconds(2), deploy);
    EXPECT_FALSE(result.has_value());
    const auto processes = connection->processes();
    CO_ASSERT(processes.size() == 1u);
    const int32_t status = co_await processes[0]->awaitFinished();
    EXPECT_NE(status, 0);
  });
}

TEST(DeploySession, FailedUploadEndsTheDeployment) {
  LoopbackSshd sshd;
  TempDirectory local("vdeu");
  const std::string script = "echo \"~STATE: download file test://x:::/nonexistent-dir/file\"\nread -r l\necho never\n";
  withConnection(sshd, [&](std::shared_ptr<RecordingConnection> connection, SshStack&) -> rt::Task<void> {
    writeFile(local.path() / "source", "data");
    Deployment deployment(connection, script, {}, local.path() / "source");
    auto result = co_await deployment.session->deployEverything();
    auto* upload = std::get_if<deployment_result::Upload>(&result);
    CO_ASSERT(upload != nullptr);
    try {
      std::rethrow_exception(upload->cause);
    } catch (const quill::util::IllegalStateException& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Failed to upload file '/nonexistent-dir/file'", 0), 0u);
    }
  });
}

// A listener of another program on one loopback port.
class ForeignListener {
 public:
  explicit ForeignListener(int32_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0) {
      throw std::system_error(errno, std::generic_category(), "listen on 127.0.0.1:" + std::to_string(port));
    }
  }
  ~ForeignListener() { ::close(fd_); }

 private:
  int fd_;
};

// Another program takes each of the first `races` ports the finder hands out, after the finder's
// probe and before ssh binds it: the window of the shared machine, made certain.
class RacedPorts final : public app::daemon::openssh::impl::DynamicPortAllocator {
 public:
  explicit RacedPorts(size_t races) : races_(races) {}
  Task<std::shared_ptr<app::network::AvailablePortFinder::Port>> getNextAvailable(boost::asio::ip::address host,
                                                                                  app::network::PortRange range) override {
    auto port = co_await real_.getNextAvailable(host, range);
    std::lock_guard lock(mutex_);
    if (taken_.size() < races_) {
      taken_.push_back(port->port());
      listeners_.push_back(std::make_unique<ForeignListener>(port->port()));
    }
    co_return port;
  }
  std::vector<int32_t> taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }

 private:
  app::daemon::openssh::impl::DynamicPortAllocatorImpl real_;
  size_t races_;
  std::mutex mutex_;
  std::vector<int32_t> taken_;
  std::vector<std::unique_ptr<ForeignListener>> listeners_;
};

TEST(DeploySession, ASocksPortTakenBeforeSshBindsItIsNeverHandedOut) {
  LoopbackSshd sshd;
  TempDirectory local("vdep");
  const auto slice = perProcessProxyPorts();
  const std::string script = "echo \"~RESULT: {}\"\nexec sleep 600\n";
  const struct {
    const char* name;
    app::network::PortRange range;
    bool connects;
  } cases[] = {
      {"another port of the range is tried", slice, true},
      {"a range of that one port fails the deployment", app::network::PortRange(slice.from(), slice.from()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raced = std::make_shared<RacedPorts>(1);
    withConnection(
        sshd,
        [&](std::shared_ptr<RecordingConnection> connection, SshStack&) -> rt::Task<void> {
          Deployment deployment(connection, script, {}, local.path() / "none");
          std::optional<DeploymentResult<std::string>> result;
          bool noPortLeft = false;
          try {
            result = co_await deployment.session->deployEverything();
          } catch (const app::daemon::openssh::SshDynamicPortForwardingException&) {
            noPortLeft = true;
          }
          const auto taken = raced->taken();
          CO_ASSERT(taken.size() == 1u);
          const auto processes = connection->processes();
          CO_ASSERT(!processes.empty());
          EXPECT_EQ(processes[0]->getDynamicForwardingPort(), std::optional<int32_t>(taken[0]));
          auto* connected = result ? std::get_if<deployment_result::Connected<std::string>>(&*result) : nullptr;
          if (connected) {
            EXPECT_TRUE(c.connects);
            EXPECT_NE(connected->process->getDynamicForwardingPort(), std::optional<int32_t>(taken[0]));
            EXPECT_TRUE(connected->process->getDynamicForwardingPort().has_value());
            EXPECT_TRUE(anyLogContains(*deployment.logger, "took the SOCKS port"));
            connected->process->close(true);
          } else {
            EXPECT_FALSE(c.connects);
            EXPECT_TRUE(noPortLeft);
          }
          // The run that met the other program's listener ended before its remote command, by itself.
          CO_ASSERT(processes.size() == (c.connects ? 2u : 1u));
          EXPECT_EQ(co_await processes[0]->awaitFinished(), 255);
        },
        ProxyPorts{raced, c.range});
  }
}

}  // namespace
}  // namespace app::daemon::ssh::deploy::testing
