// The provider with its production parts against the loopback sshd: the tool agent's deploy engine runs
// the real deploy script over SSH, which installs a stand-in agent from a fake vendor host and starts it;
// the stand-in's endpoints are a loopback agent reached through the deploy process's SOCKS forwarding,
// and the client is the tool agent's own factory. A refused key fails the creation at once; callers that
// come together share one deployment, a closed client is replaced, and the last waiter's cancellation
// ends the deployment under way. The agent's token, the key's passphrase and the account token planted
// here reach no log line, no file the SSH layer writes and no text form.

#include "applib/logger/recording_logger.h"
#include "applib/os/tests/scoped_environment.h"
#include "daemon/endpoints/ssh/ssh_api.h"
#include "daemon/openssh/tests/ssh_harness.h"
#include "daemon/remdev/agentlink/agent_connection.h"
#include "daemon/remdev/agentlink/agent_deployer.h"
#include "daemon/remdev/agentlink/client_provider.h"
#include "daemon/remdev/agentlink/connection_activities.h"
#include "daemon/remdev/agentlink/connection_details.h"
#include "daemon/toolagent/client/agent_system_api.h"
#include "daemon/toolagent/client/tests/fake_agent.h"
#include "daemon/toolagent/deploy/tests/fake_vendor_host.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace app::daemon::endpoints::remDev::server {
namespace {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
namespace model = app::daemon::endpoints::remDev::shared::model;
namespace client = app::daemon::agent::client;
namespace authn = app::daemon::agent::endpoints::authn::shared::ws;
namespace wsm = app::daemon::endpoints::ssh::ws;
using app::daemon::agent::deploy::testing::FakeVendorHost;
using app::daemon::openssh::testing::LoopbackSshd;
using app::daemon::openssh::testing::SshStack;
using app::daemon::openssh::testing::TempDirectory;

const char* kAgentToken = "agent-token-PLANTED-5c2d90";
const char* kPassphrase = "key-passphrase-PLANTED-81f0";
const char* kIdToken = "id-token-PLANTED-a7e3c1";

bool contains(const std::vector<std::string>& lines, const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); }

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void writeFile(const fs::path& path, const std::string& text, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

FakeVendorHost& vendorHost();

TEST(DaemonAgentClientProviderOverSsh, ARefusedKeyIsAFatalAuthenticationFailure) {
  vendorHost();  // before the download layer first reads where to fetch from
  LoopbackSshd sshd;
  SshStack stack;
  auto logger = std::make_shared<app::logger::RecordingLogger>();
  stack.run([&](SshStack& s) -> rt::Task<void> {
    const auto config = sshd.writeClientConfig("refused", {sshd.knownHostsLine()},
                                               {"IdentityFile " + sshd.unknownKey().privateKey.string(), "IdentitiesOnly yes",
                                                "PasswordAuthentication no", "KbdInteractiveAuthentication no"});
    app::daemon::openssh::ConnectionInfo info = s.connectionTo(sshd, config);
    info.shouldAskForPassword = false;
    auto connections = std::make_shared<app::daemon::endpoints::ssh::SshConnectionRegistry>();
    auto prompts = std::make_shared<app::daemon::endpoints::ssh::WebSocketPromptHandlerRegistry>();
    const std::string handle = connections->register_(info).connectionHandle;
    prompts->getOrCreate(handle);
    rt::Scope scope = rt::MakeScope(rt::Context(rt::dispatchers::Default()), rt::JobKind::kSupervising, "provider");
    AgentClientProviderSeams seams;
    seams.logger = logger;
    auto provider = std::make_shared<DaemonAgentClientProvider>(scope, s.components().sshConnectionService, prompts, connections,
                                                                std::vector<std::shared_ptr<AgentConnectionActivity>>{}, std::move(seams));
    std::optional<AgentFailureType> type;
    std::optional<ProcessFailed> process;
    try {
      co_await provider->get(handle, nullptr, true);
    } catch (const app::daemon::agent::client::AgentFailure& failure) {
      type = UtilFuncs::getType(failure);
      process = UtilFuncs::findDeployAgentFailure(std::current_exception());
    }
    EXPECT_EQ(type, AgentFailureType(agent_failure_type::AuthenticationFailure{}));
    EXPECT_TRUE(process.has_value());
    if (process) {
      EXPECT_EQ(AgentDeployFailureMapperFuncs::toApiFailures(*process),
                std::vector<PrepareEnvironmentFailure>{model::PrepareEnvironmentAuthenticationError{}});
    }
    scope.job()->Cancel();
    scope.job()->Complete();
    co_await rt::Join(scope.job());
  });
  const auto infos = logger->messages(app::logger::Level::INFO);
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Deploying agent to 127.0.0.1"), infos.end());
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Client agent-1 has not been created. Removing its entry"), infos.end());
}

// ---- the whole road: deploy script, stand-in agent, client factory ----

// The stand-in agent that the deploy script installs and starts: it passes its self-check when its
// runtime's java exists, notes each start, waits at the hold pipe when there is one, then prints the
// result line naming the loopback agent and stays.
const char* kStandInAgent = R"SH(#!/bin/sh
case "$*" in
  *self-check*) [ -x "$SATCHEL_JAVA_HOME/bin/java" ] && exit 0; exit 1 ;;
esac
echo "$*" >> "$STANDIN_RUNS"
if [ -p "$STANDIN_HOLD" ]; then read held < "$STANDIN_HOLD"; fi
echo '~RESULT: {"rpcListenOn":{"type":"tcp","address":"127.0.0.1","port":'"$STANDIN_PORT"'},"restListenOn":{"type":"tcp","address":"127.0.0.1","port":'"$STANDIN_PORT"'},"authToken":"'"$STANDIN_TOKEN"'"}'
exec tail -f /dev/null </dev/null >/dev/null 2>&1
)SH";

std::string agentArchivePath() {
  return std::string("/satchel/agent/satchelcli-linux-x64-") + DaemonAgentClientProvider::kAgentBuild + "-nojre.tar.gz";
}

// The vendor host of the program, serving the stand-in as the pinned agent build. The download layer
// reads its trust and host once per process.
FakeVendorHost& vendorHost() {
  static FakeVendorHost* host = [] {
    auto* made = new FakeVendorHost();
    static TempDirectory files("vpva");
    made->writeAuthority(files.path() / "ca.pem");
    using app::os::testing::ScopedEnvironmentVariable;
    ScopedEnvironmentVariable::put("SSL_CERT_FILE", (files.path() / "ca.pem").string());
    ScopedEnvironmentVariable::put("VELMORA_DAEMON_SATCHEL_DOWNLOAD_HOST", made->base());
    ScopedEnvironmentVariable::put("VELMORA_DAEMON_CACHE_DIRECTORY", (files.path() / "daemon-cache").string());
    const std::string top = std::string("satchelcli-") + DaemonAgentClientProvider::kAgentBuild;
    const auto executable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
    writeFile(files.path() / top / "bin" / "satchelcli", kStandInAgent, executable);
    writeFile(files.path() / top / "jre" / "bin" / "java", "#!/bin/sh\nexit 0\n", executable);
    const fs::path archive = files.path() / "agent.tar.gz";
    const std::string tar = "tar -C '" + files.path().string() + "' -czf '" + archive.string() + "' '" + top + "'";
    if (std::system(tar.c_str()) != 0) throw std::runtime_error("tar failed");
    const std::string bytes = readFile(archive);
    made->serve(agentArchivePath(), bytes);
    made->serve(agentArchivePath() + ".sha256", app::network::toHashString(bytes) + "\n");
    return made;
  }();
  return *host;
}

// The agent's own side on loopback: "/status" answers, the system connection welcomes the pinned build
// and holds, the credential socket records the first frame it gets.
class LoopbackAgent {
 public:
  LoopbackAgent()
      : agent_([](const fake_agent::Seen& seen) {
                 if (seen.target == "/status") return fake_agent::Answer{200, R"({"status":"ok","os":"Linux"})"};
                 return fake_agent::Answer{404, "{}"};
               },
               [this](fake_agent::WebSocket& ws, const fake_agent::Seen& seen) { serve(ws, seen); }) {}

  uint16_t port() const { return agent_.port(); }
  std::vector<fake_agent::Seen> seen() { return agent_.seen(); }
  rt::CompletableDeferred<std::string> credentials;  // the first frame on the credential socket

 private:
  void serve(fake_agent::WebSocket& ws, const fake_agent::Seen& seen) {
    if (seen.target == "/system/connection") fake_agent::Write(ws, fake_agent::Welcome(DaemonAgentClientProvider::kAgentBuild));
    if (seen.target == "/authn/credentials") credentials.Complete(fake_agent::Read(ws));  // a later client's frame changes nothing
    while (true) fake_agent::Read(ws);  // until either side closes
  }
  fake_agent::FakeAgent agent_;
};

// Answers every passphrase or password question of the connection with the planted passphrase and
// refuses the rest; counts the answers.
rt::JobPtr answerPrompts(const rt::Scope& scope, std::shared_ptr<app::daemon::endpoints::ssh::WebSocketPromptHandler> bridge,
                         std::shared_ptr<std::atomic<int>> answered) {
  auto events = bridge->getSshEvents();
  auto answer = [events, bridge, answered]() -> rt::Task<void> {
    auto onEvent = [bridge, answered](wsm::PromptEvent event) -> rt::Task<void> {
      const auto* asked = std::get_if<wsm::prompt_event::PromptRequestEvent>(&event);
      if (!asked) co_return;
      const std::string id = std::visit([](const auto& r) { return r.promptId; }, asked->request);
      wsm::PromptAnswer reply = wsm::prompt_answer::AuthAnswer{"cancel", std::nullopt};
      if (std::holds_alternative<wsm::prompt_request::PassphrasePrompt>(asked->request) ||
          std::holds_alternative<wsm::prompt_request::PasswordPrompt>(asked->request)) {
        reply = wsm::prompt_answer::AuthAnswer{"answer", std::string(kPassphrase)};
        ++*answered;
      } else if (std::holds_alternative<wsm::prompt_request::SshAddPrompt>(asked->request)) {
        reply = wsm::prompt_answer::SshAddAnswer{false};
      } else if (std::holds_alternative<wsm::prompt_request::FingerprintPrompt>(asked->request)) {
        reply = wsm::prompt_answer::FingerprintAnswer{false};
      }
      wsm::PromptResponse response{id, std::move(reply)};
      co_await bridge->processResponse(std::move(response));
    };
    co_await events.Collect(onEvent);
  };
  return scope.Launch(answer, rt::Start::kUndispatched);
}

// The writing end of the hold pipe, opened on a thread of its own: the open returns once the agent
// waits at the hold (its reading end is open), which `held` reports; `release` lets the agent go on.
// A hold that the agent never reached is opened from here at the end, so the thread always ends.
class HoldOpener {
 public:
  explicit HoldOpener(fs::path pipe) : pipe_(std::move(pipe)) {
    thread_ = std::thread([this] {
      fd_ = ::open(pipe_.c_str(), O_WRONLY);
      held.Complete();
    });
  }
  ~HoldOpener() {
    const int reader = ::open(pipe_.c_str(), O_RDONLY | O_NONBLOCK);
    thread_.join();
    if (reader >= 0) ::close(reader);
    release();
  }
  void release() {
    const int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
  rt::CompletableDeferred<void> held;

 private:
  fs::path pipe_;
  std::atomic<int> fd_{-1};
  std::thread thread_;
};

AgentAuthState signedIn() {
  authn::VelmoraAccount account{"u-1", "Dev Person", "dev", "dev@example.com"};
  authn::VelmoraAuthToken token{client::SecretText{std::string("Bearer ") + kIdToken}, client::SecretText{kIdToken},
                                client::SecretText{"access-token-PLANTED"}, 1900000000};
  return authn::LoggedIn{account, token};
}

class ProviderRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    vendorHost();
    delegate_.emplace(app::logger::Companion::instance()->setGlobalDelegate(recorder_));
    writeFile(work_.path() / "xdg" / "Velmora" / "SatchelSshDeploy" / "env.sh",
              "cache_dir='" + (work_.path() / "remote-cache").string() + "'\nexport CURL_CA_BUNDLE='" + (work_.path() / "ca.pem").string() +
                  "'\nexport STANDIN_RUNS='" + runs().string() + "'\nexport STANDIN_HOLD='" + hold().string() +
                  "'\nexport STANDIN_PORT='" + std::to_string(agent_.port()) + "'\nexport STANDIN_TOKEN='" + kAgentToken + "'\n");
    vendorHost().writeAuthority(work_.path() / "ca.pem");
    fs::create_directories(work_.path() / "keys");
    key_ = app::daemon::openssh::testing::makeKey(work_.path() / "keys" / "id_passphrase", kPassphrase);
    sshd_.authorize(key_);
  }
  void TearDown() override { delegate_.reset(); }

  fs::path runs() const { return work_.path() / "runs"; }
  fs::path hold() const { return work_.path() / "hold"; }
  // The agent starts the remote host has seen (self-checks are not counted).
  size_t agentStarts() const {
    std::ifstream in(runs());
    size_t count = 0;
    for (std::string line; std::getline(in, line);) count += !line.empty();
    return count;
  }

  // A connection with the passphrase key, or with a key the server refuses.
  std::string connect(SshStack& s, bool refusedKey) {
    const std::string key = refusedKey ? sshd_.unknownKey().privateKey.string() : key_.privateKey.string();
    const auto config = sshd_.writeClientConfig(refusedKey ? "refused" : "agent", {sshd_.knownHostsLine()},
                                                {"IdentityFile " + key, "IdentitiesOnly yes", "PasswordAuthentication no",
                                                 "KbdInteractiveAuthentication no", "SetEnv XDG_CONFIG_HOME=" + (work_.path() / "xdg").string()});
    app::daemon::openssh::ConnectionInfo info = s.connectionTo(sshd_, config);
    info.shouldAskForPassword = !refusedKey;  // nobody answers the refused handle's questions
    const std::string handle = connections_->register_(info).connectionHandle;
    prompts_->getOrCreate(handle);
    return handle;
  }

  std::shared_ptr<DaemonAgentClientProvider> makeProvider(SshStack& s, const rt::Scope& scope) {
    AuthProviderStartupActivity::StateProvider state = []() -> rt::Task<AgentAuthState> { co_return signedIn(); };
    std::vector<std::shared_ptr<AgentConnectionActivity>> activities{std::make_shared<AuthProviderStartupActivity>(state)};
    return std::make_shared<DaemonAgentClientProvider>(scope, s.components().sshConnectionService, prompts_, connections_, std::move(activities));
  }

  // Every log line with its cause, and every file the SSH layer wrote (its logs and output dumps).
  std::string everythingLogged(const fs::path& sshHome) {
    std::string text;
    {
      std::lock_guard lock(recorder_->mutex);
      for (const auto& record : recorder_->records) text += app::logger::toString(record) + "\n";
    }
    for (const auto& entry : fs::recursive_directory_iterator(sshHome)) {
      if (entry.is_regular_file()) text += readFile(entry.path());
    }
    return text;
  }
  std::vector<std::string> infos() { return recorder_->messages(app::logger::Level::INFO); }

  static rt::Task<void> stageBecomes(DaemonAgentClientProvider& provider, const std::string& handle, std::optional<AgentDeploymentStage> wanted) {
    auto is = [wanted](const std::optional<AgentDeploymentStage>& stage) { return stage == wanted; };
    co_await provider.deploymentStage(handle).First(is);
  }
  static rt::Task<void> endScope(rt::Scope scope) {
    scope.job()->Cancel();
    scope.job()->Complete();
    co_await rt::Join(scope.job());
  }

  std::shared_ptr<app::logger::RecordingLogger> recorder_ = std::make_shared<app::logger::RecordingLogger>();
  std::optional<app::logger::DelegateHandle> delegate_;
  LoopbackSshd sshd_{app::daemon::openssh::testing::SshdOptions{false, {"AcceptEnv XDG_CONFIG_HOME"}}};
  TempDirectory work_{"vpvr"};
  LoopbackAgent agent_;
  app::daemon::openssh::testing::KeyPair key_;
  std::shared_ptr<app::daemon::endpoints::ssh::SshConnectionRegistry> connections_ = std::make_shared<app::daemon::endpoints::ssh::SshConnectionRegistry>();
  std::shared_ptr<app::daemon::endpoints::ssh::WebSocketPromptHandlerRegistry> prompts_ =
      std::make_shared<app::daemon::endpoints::ssh::WebSocketPromptHandlerRegistry>();
};

// The agent's status through the client, that is through the SSH process's SOCKS forwarding.
rt::Task<std::string> statusThrough(std::shared_ptr<AgentClient> agentClient) {
  auto api = app::daemon::agent::endpoints::system::client::agentSystemApi(*agentClient);
  const auto status = co_await api.status();
  co_return status.os == app::daemon::toolagent::records::HostOs::Linux ? "Linux" : "another system";
}

TEST_F(ProviderRoad, CallersThatComeTogetherShareOneDeploymentAndAClosedClientIsReplaced) {
  SshStack stack;
  std::string sshHome;
  stack.run([&](SshStack& s) -> rt::Task<void> {
    sshHome = s.home().string();
    rt::Scope scope = rt::MakeScope(rt::Context(rt::dispatchers::Default()), rt::JobKind::kSupervising, "provider");
    auto provider = makeProvider(s, scope);
    rt::Scope here = co_await rt::CurrentScope();

    // A handle whose key is refused fails its creation, and its entry still took a number.
    const std::string refused = connect(s, true);
    bool failed = false;
    try {
      co_await provider->get(refused);
    } catch (const client::AgentFailure&) {
      failed = true;
    }
    EXPECT_TRUE(failed);

    const std::string handle = connect(s, false);
    auto answered = std::make_shared<std::atomic<int>>(0);
    const rt::JobPtr answering = answerPrompts(here, prompts_->getOrCreate(handle), answered);

    // The first caller's deployment waits at the hold until the two others have joined its entry.
    CO_ASSERT(::mkfifo(hold().c_str(), 0600) == 0);
    const size_t downloadsBefore = vendorHost().requestsFor(agentArchivePath());
    HoldOpener opener(hold());
    std::vector<std::shared_ptr<AgentClient>> seen(3);
    std::vector<std::string> osSeen(3);
    auto caller = [&](int i) -> rt::Task<void> {
      std::function<rt::Task<int>(std::shared_ptr<AgentClient>)> block = [&, i](std::shared_ptr<AgentClient> c) -> rt::Task<int> {
        seen[i] = c;
        osSeen[i] = co_await statusThrough(c);
        co_return i;
      };
      AgentClientOptions options;
      options.name = "caller " + std::to_string(i);
      int got = -1;
      try {
        got = co_await provider->withClient<int>(handle, block, options);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "caller " << i << ": " << e.what();
      }
      EXPECT_EQ(got, i);
      opener.held.Complete();  // a deployment that failed before the hold ends the wait for it too
    };
    auto first = here.Launch([&]() -> rt::Task<void> { co_await caller(0); });
    co_await opener.held.Await();
    // Each runs until it waits for the shared creation; then the agent may go on.
    auto second = here.Launch([&]() -> rt::Task<void> { co_await caller(1); }, rt::Start::kUndispatched);
    auto third = here.Launch([&]() -> rt::Task<void> { co_await caller(2); }, rt::Start::kUndispatched);
    ::unlink(hold().c_str());
    opener.release();
    co_await rt::Join(first);
    co_await rt::Join(second);
    co_await rt::Join(third);
    CO_ASSERT(seen[0] != nullptr);
    EXPECT_EQ(seen[1], seen[0]);
    EXPECT_EQ(seen[2], seen[0]);
    EXPECT_EQ(osSeen, (std::vector<std::string>{"Linux", "Linux", "Linux"}));
    // One creation for the three (a loaded machine may make its transport deploy once more, never
    // per caller): the next entry below is agent-3.
    const size_t startsOfOneCreation = agentStarts();
    EXPECT_GE(startsOfOneCreation, 1u);
    EXPECT_EQ(vendorHost().requestsFor(agentArchivePath()), downloadsBefore + 1);
    EXPECT_GE(answered->load(), 1) << "the key's passphrase was asked through the prompt bridge";
    co_await stageBecomes(*provider, handle, AgentDeploymentStage::Connected);

    // The client's connection is the deployed agent's, with the planted token, through a loopback proxy.
    const auto state = seen[0]->connectionState().Get();
    const auto* connected = std::get_if<client::state::Connected>(&state);
    CO_ASSERT(connected && connected->connectionDetails);
    const DaemonAgentConnection daemonConnection = DaemonAgentConnection::fromAgentConnection(*connected->connectionDetails);
    EXPECT_EQ(daemonConnection.authToken, std::optional<std::string>(kAgentToken));
    EXPECT_EQ(daemonConnection.rest.port, agent_.port());
    CO_ASSERT(daemonConnection.proxy.has_value());
    EXPECT_EQ(daemonConnection.proxy->host, "127.0.0.1");
    CO_ASSERT(daemonConnection.sshProcess != nullptr);
    EXPECT_EQ(daemonConnection.sshProcess->getDynamicForwardingPort(), std::optional<int32_t>(daemonConnection.proxy->port));
    const agent::AgentConnectionDetails details = agent::AgentConnectionDetailsPersistenceFuncs::encode(daemonConnection);
    for (const std::string& text : {toString(daemonConnection), client::toString(*connected->connectionDetails), quill::records::ValueText(details)}) {
      EXPECT_EQ(text.find(kAgentToken), std::string::npos) << text;
    }
    for (const auto& request : agent_.seen()) EXPECT_EQ(request.authorization, std::string("Bearer ") + kAgentToken) << request.target;

    // The sign-in activity ran once on the new client and handed the account to the agent.
    const std::string frame = co_await agent_.credentials.Await();
    EXPECT_NE(frame.find(kIdToken), std::string::npos) << "the agent got the account's token";

    // Closing the client removes its entry; the next caller deploys again as a new entry, from the
    // agent already installed on the host.
    seen[0]->close();
    co_await stageBecomes(*provider, handle, std::nullopt);
    EXPECT_TRUE(contains(infos(), "Client agent-2 has been closed. Removing its entry"));
    std::function<rt::Task<std::shared_ptr<AgentClient>>(std::shared_ptr<AgentClient>)> keep =
        [](std::shared_ptr<AgentClient> c) -> rt::Task<std::shared_ptr<AgentClient>> { co_return c; };
    const std::shared_ptr<AgentClient> again = co_await provider->withClient<std::shared_ptr<AgentClient>>(handle, keep);
    EXPECT_NE(again, seen[0]);
    EXPECT_GT(agentStarts(), startsOfOneCreation);
    EXPECT_EQ(vendorHost().requestsFor(agentArchivePath()), downloadsBefore + 1) << "the installed agent is not fetched again";
    again->close();
    co_await stageBecomes(*provider, handle, std::nullopt);
    EXPECT_TRUE(contains(infos(), "Client agent-3 has been closed. Removing its entry"));
    const auto lines = infos();
    EXPECT_TRUE(contains(lines, "Client agent-1 has not been created. Removing its entry"));
    for (const auto& line : lines) EXPECT_EQ(line.find("agent-4"), std::string::npos) << line;
    answering->Cancel();
    co_await endScope(scope);
  });
  const std::string logged = everythingLogged(sshHome);
  for (const char* planted : {kAgentToken, kPassphrase, kIdToken}) EXPECT_EQ(logged.find(planted), std::string::npos) << planted << " was logged";
}

TEST_F(ProviderRoad, TheLastWaiterCancelledEndsTheDeploymentUnderWay) {
  SshStack stack;
  stack.run([&](SshStack& s) -> rt::Task<void> {
    rt::Scope scope = rt::MakeScope(rt::Context(rt::dispatchers::Default()), rt::JobKind::kSupervising, "provider");
    auto provider = makeProvider(s, scope);
    rt::Scope here = co_await rt::CurrentScope();
    const std::string handle = connect(s, false);
    auto answered = std::make_shared<std::atomic<int>>(0);
    const rt::JobPtr answering = answerPrompts(here, prompts_->getOrCreate(handle), answered);

    CO_ASSERT(::mkfifo(hold().c_str(), 0600) == 0);
    HoldOpener opener(hold());
    std::function<rt::Task<int>(std::shared_ptr<AgentClient>)> never = [](std::shared_ptr<AgentClient>) -> rt::Task<int> {
      ADD_FAILURE() << "the cancelled caller got a client";
      co_return 0;
    };
    auto waiter = here.Launch([&]() -> rt::Task<void> {
      try {
        co_await provider->withClient<int>(handle, never);
      } catch (const rt::CancellationException&) {
        throw;
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        opener.held.Complete();  // a deployment that failed before the hold ends the wait for it too
      }
    });
    co_await opener.held.Await();
    waiter->Cancel();
    co_await rt::Join(waiter);
    co_await stageBecomes(*provider, handle, std::nullopt);
    ::unlink(hold().c_str());
    opener.release();  // the old agent start goes on into a closed connection

    // The next caller starts over with an entry of its own and gets a working client.
    std::function<rt::Task<std::string>(std::shared_ptr<AgentClient>)> status = statusThrough;
    const std::string os = co_await provider->withClient<std::string>(handle, status);
    EXPECT_EQ(os, "Linux");
    EXPECT_GE(agentStarts(), 2u) << "the held start and the new one";
    const auto lines = infos();
    EXPECT_FALSE(contains(lines, "Client agent-1 has not been created. Removing its entry")) << "a cancelled creation is no failure";
    auto made = co_await provider->get(handle);
    made->close();
    co_await stageBecomes(*provider, handle, std::nullopt);
    EXPECT_TRUE(contains(infos(), "Client agent-2 has been closed. Removing its entry"));
    answering->Cancel();
    co_await endScope(scope);
  });
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server
