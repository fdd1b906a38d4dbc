#pragma once
// The daemon's OpenSSH stack against the loopback sshd: the stack built by initializeSsh, the askpass
// route served on a temporary socket, the native askpass program, and a prompt handler that answers from
// a script and records what it was asked.

#include "daemon/endpoints/system/system_api.h"
#include "daemon/openssh/impl/initialize.h"
#include "daemon/openssh/testing/loopback_ssh.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <functional>
#include <mutex>

// ASSERT_* cannot leave a coroutine; this ends the test body with co_return instead.
#define CO_ASSERT(condition)                                  \
  if (!(condition)) {                                         \
    ADD_FAILURE() << "Assertion failed: " #condition;         \
    co_return;                                                \
  } else                                                      \
    (void)0

namespace app::daemon::openssh::testing {

namespace rt = quill::runtime;
using impl::OpenSshProcess;

class ScriptedPromptHandler final : public SshPromptHandler {
 public:
  std::function<AuthAnswer(const SshPrompt&)> onAuth = [](const SshPrompt&) { return AuthAnswer(auth_answer::Cancel{}); };
  FingerprintAnswer fingerprintAnswer = FingerprintAnswer::NO;
  bool addKeys = true;

  Task<AuthAnswer> handleAuth(std::string promptId, SshPrompt prompt) override {
    record("auth " + promptId, prompt);
    co_return onAuth(prompt);
  }
  Task<FingerprintAnswer> handleFingerprint(std::string promptId, ssh_prompt::Fingerprint prompt) override {
    record("fingerprint " + promptId, prompt);
    co_return fingerprintAnswer;
  }
  Task<void> onAuthSessionClose(std::string promptId) override {
    note("close " + promptId);
    co_return;
  }
  Task<void> reportError(std::string promptId, std::string message) override {
    note("error " + promptId + " " + message);
    co_return;
  }
  Task<bool> shouldAddKeyToSshAgent(std::string keyPath) override {
    note("add? " + keyPath);
    co_return addKeys;
  }
  Task<void> notifyAddKeyToAgentFailed(std::string keyPath, std::string error) override {
    note("add failed " + keyPath + ": " + error);
    co_return;
  }

  std::vector<SshPrompt> prompts() {
    std::lock_guard lock(mutex_);
    return prompts_;
  }
  std::vector<std::string> notes() {
    std::lock_guard lock(mutex_);
    return notes_;
  }

 private:
  void record(const std::string& what, const SshPrompt& prompt) {
    std::lock_guard lock(mutex_);
    prompts_.push_back(prompt);
    notes_.push_back(what);
  }
  void note(const std::string& what) {
    std::lock_guard lock(mutex_);
    notes_.push_back(what);
  }
  std::mutex mutex_;
  std::vector<SshPrompt> prompts_;
  std::vector<std::string> notes_;
};

// Test programs run side by side and each process's port finder knows only its own reservations, so
// with the default range they all probe 49152 first and two SSH clients can race to bind one SOCKS
// port; the default range also lies among the kernel's ephemeral ports, where any outgoing connection
// may take the probed port before ssh binds it. Each process therefore gets a slice of its own below
// the ephemeral range.
inline app::network::PortRange perProcessProxyPorts() {
  constexpr int32_t kFirst = 17000, kSliceSize = 10, kSlices = 1500;  // 17000..31999
  const int32_t from = kFirst + static_cast<int32_t>(::getpid() % kSlices) * kSliceSize;
  return app::network::PortRange(from, from + kSliceSize - 1);
}

// Production deployers ask for the default range, which every test program would then probe from
// its first port at once: their runs take this process's slice instead. A range the run names
// itself is kept.
class ProcessSlicePortAllocator final : public impl::DynamicPortAllocator {
 public:
  Task<std::shared_ptr<app::network::AvailablePortFinder::Port>> getNextAvailable(boost::asio::ip::address host,
                                                                                  app::network::PortRange range) override {
    const bool defaultRange = range == app::network::PortRange(impl::OpenSshAskpassRunner::kDefaultPortFrom, 65535);
    co_return co_await real_.getNextAvailable(host, defaultRange ? perProcessProxyPorts() : range);
  }

 private:
  impl::DynamicPortAllocatorImpl real_;
};

class TestOpenSshConfig final : public OpenSshConfig {
 public:
  explicit TestOpenSshConfig(std::shared_ptr<SshPromptHandler> handler) : handler_(std::move(handler)) {}
  std::optional<app::network::PortRange> getDynamicForwardingPortRangeOverride() const override { return range; }
  std::shared_ptr<SshPromptHandler> getPromptHandler() const override { return handler_; }
  std::shared_ptr<SshOutputDumpFilter> getSshOutputDumpFilter() const override { return SshOutputDumpFilter::NoOp(); }
  std::optional<app::network::PortRange> range = perProcessProxyPorts();

 private:
  std::shared_ptr<SshPromptHandler> handler_;
};

// What one remote command gave.
struct Outcome {
  int32_t exitCode = -1;
  std::vector<std::string> output;
  std::vector<std::string> errorOutput;
  std::vector<app::ssh::SshError> errors;
};

inline rt::Task<Outcome> finish(std::shared_ptr<OpenSshProcess> process) {
  Outcome outcome;
  outcome.exitCode = co_await process->awaitFinished();
  outcome.errors = co_await process->awaitErrors();
  outcome.output = co_await process->getOutput().ToList();
  outcome.errorOutput = co_await process->getErrorOutput().ToList();
  co_return outcome;
}

inline std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Runs `body` with the stack and the askpass route; everything stops when the body returns.
class SshStack {
 public:
  using Body = std::function<rt::Task<void>(SshStack&)>;

  explicit SshStack(bool mirrorPrompt = false) : mirrorPrompt_(mirrorPrompt) {}

  void run(Body body) {
    auto all = [this, body]() -> rt::Task<void> {
      auto inScope = [this, body](rt::Scope scope) -> rt::Task<void> {
        impl::SshSettings settings;
        settings.cacheDirectory = home_.path() / "cache";
        settings.logDirectory = home_.path() / "logs";
        settings.mirrorPrompt = mirrorPrompt_;
        socket_ = home_.path() / "daemon.sock";
        settings.askpassServiceInfo = impl::AskpassServiceInfo{ASKPASS_BINARY, {{"SATCHEL_ASKPASS_SOCKET_PATH", socket_.string()}}};
        settings.portAllocator = portAllocator ? portAllocator : std::make_shared<ProcessSlicePortAllocator>();
        components_ = impl::InitializeSshFuncs::initializeSsh(scope, settings);
        routing_.route(boost::beast::http::verb::get, "/ping", [](auto& call) -> Task<void> {
          call.respond(boost::beast::http::status::ok, "text/plain", "pong");
          co_return;
        });
        auto handler = components_.askpassHandler;
        app::daemon::endpoints::system::server::installDaemonSshAskpassApi(
            routing_, [handler](std::string id, std::string prompt) { return handler->handleAskpass(std::move(id), std::move(prompt)); });
        server_ = std::make_unique<app::daemon::endpoints::runtime::server::HttpServer>(socket_, routing_);
        rt::CompletableDeferred<void> listening;
        std::function<void()> started = [listening] { listening.Complete(); };
        auto serve = [this, started]() -> rt::Task<void> { co_await server_->run(started); };
        auto serving = scope.Launch(serve);
        co_await listening.Await();
        std::exception_ptr failure;
        try {
          co_await body(*this);
        } catch (...) {
          failure = std::current_exception();
        }
        scope.job()->Cancel();
        if (failure) std::rethrow_exception(failure);
      };
      co_await rt::CoroutineScope(inScope);
    };
    try {
      rt::RunBlocking(all, rt::Context(rt::dispatchers::Default()));
    } catch (const rt::CancellationException&) {
      // the stack's own end
    }
  }

  // The runs' SOCKS ports come from here when set; from this process's slice of ports otherwise.
  std::shared_ptr<impl::DynamicPortAllocator> portAllocator;

  impl::SshComponents& components() { return components_; }
  const std::filesystem::path& home() const { return home_.path(); }
  const std::filesystem::path& socket() const { return socket_; }

  // Key or password log-in to the loopback server, with its host key already known.
  ConnectionInfo connectionTo(const LoopbackSshd& sshd, const std::filesystem::path& clientConfig,
                              std::optional<std::string> user = std::nullopt) const {
    ConnectionInfo info;
    info.host = "127.0.0.1";
    info.port = sshd.port();
    info.userName = user ? *user : LoopbackSshd::currentUser();
    info.sshConfigPath = clientConfig.string();
    info.shouldAskForPassword = true;
    return info;
  }

 private:
  TempDirectory home_{"vstack"};
  bool mirrorPrompt_;
  std::filesystem::path socket_;
  impl::SshComponents components_;
  app::daemon::endpoints::runtime::server::Routing routing_;
  std::unique_ptr<app::daemon::endpoints::runtime::server::HttpServer> server_;
};

}  // namespace app::daemon::openssh::testing
