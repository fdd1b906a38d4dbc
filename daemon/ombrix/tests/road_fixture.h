#pragma once
// One host for whole deployments: the loopback sshd as the host (with its own XDG_CONFIG_HOME, so the
// override file and the cache stay in the fixture's directory), our built agent as a local build, the
// daemon's SSH stack connected to it, and a follower that records every status of a session.

#include "applib/network/os_certificates.h"
#include "daemon/ombrix/session.h"
#include "daemon/ombrix/tests/script_harness.h"
#include "daemon/openssh/tests/ssh_harness.h"
#include "daemon/sshdeploy/connection.h"
#include "kernel/runtime/state.h"

#include <openssl/pem.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>

namespace app::daemon::ombrix::testing {

namespace road {
namespace fs = std::filesystem;
namespace rt = quill::runtime;
using namespace app::daemon::openssh::testing;
namespace st = statuses::status;
using statuses::OmbrixDeploymentStatus;

// Waits until the process ends, by its pid file descriptor: no polling of the process table.
inline bool awaitProcessEnd(int pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, 60000);
  ::close(fd);
  return ready == 1;
}

inline bool processExists(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// The connection the deployments run on; its commands wait for `gate` so that a test can subscribe to
// the session's statuses before the first one after NotStarted.
class GatedConnection final : public deploy::SshConnection {
 public:
  explicit GatedConnection(std::shared_ptr<deploy::SshConnection> real) : real_(std::move(real)) {}
  rt::Task<std::shared_ptr<deploy::SshProcess>> executeCommand(std::vector<std::string> words, bool redirectStderr, bool withDynamicProxy,
                                                             bool allocatePty) override {
    co_await gate.Watch().First([](bool open) { return open; });
    {
      std::lock_guard lock(mutex_);
      for (const auto& w : words) commandText_ += w + " ";
    }
    co_return co_await real_->executeCommand(std::move(words), redirectStderr, withDynamicProxy, allocatePty);
  }
  std::string commandText() {
    std::lock_guard lock(mutex_);
    return commandText_;
  }
  rt::StateVar<bool> gate{false};

 private:
  std::shared_ptr<deploy::SshConnection> real_;
  std::mutex mutex_;
  std::string commandText_;
};

// Every status of one session, in order.
class StatusRecorder {
 public:
  explicit StatusRecorder(std::shared_ptr<statuses::OmbrixDeploymentProcessTracker> tracker) : tracker_(std::move(tracker)) {}
  void start(const rt::Scope& scope) {
    scope.Launch([this]() -> rt::Task<void> {
      co_await tracker_->statusFlow().Collect([this](OmbrixDeploymentStatus s) -> rt::Task<void> {
        {
          std::lock_guard lock(mutex_);
          seen_.push_back(std::move(s));
        }
        count_.Update([](size_t n) { return n + 1; });
        co_return;
      });
    });
  }
  // The first status from index `from` on that `matches`, once it came.
  template <class P>
  rt::Task<OmbrixDeploymentStatus> await(P matches, size_t from = 0) {
    std::optional<OmbrixDeploymentStatus> found;
    co_await count_.Watch().First([&](size_t) {
      std::lock_guard lock(mutex_);
      for (size_t i = from; i < seen_.size(); ++i) {
        if (matches(seen_[i])) {
          found = seen_[i];
          return true;
        }
      }
      return false;
    });
    co_return *found;
  }
  template <class S>
  rt::Task<S> awaitKind(size_t from = 0) {
    auto s = co_await await([](const OmbrixDeploymentStatus& x) { return std::holds_alternative<S>(x); }, from);
    co_return std::get<S>(s);
  }
  std::vector<OmbrixDeploymentStatus> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }

 private:
  std::shared_ptr<statuses::OmbrixDeploymentProcessTracker> tracker_;
  std::mutex mutex_;
  std::vector<OmbrixDeploymentStatus> seen_;
  rt::StateVar<size_t> count_{0};
};

inline std::vector<std::string> kinds(const std::vector<OmbrixDeploymentStatus>& statuses) {
  std::vector<std::string> out;
  for (const auto& s : statuses) {
    std::string text = statuses::toString(s);
    out.push_back(text.substr(0, text.find('(')));
  }
  return out;
}

inline std::shared_ptr<app::network::TrustManager> trustOf(const std::string& caPem) {
  BIO* bio = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::make_shared<app::network::TrustManager>(std::vector<app::network::X509Ptr>{app::network::adoptCertificate(cert)});
}

// One host (the loopback sshd with its own XDG_CONFIG_HOME, so the override file and the cache stay in
// the test's directory) and the daemon's stack connected to it.
class Road {
 public:
  Road() : sshd_(SshdOptions{false, {"AcceptEnv XDG_CONFIG_HOME"}}) {
    fs::create_directories(xdg() / "Velmora/OmbrixDeploy");
    writeOverride("");
    config_ = sshd_.writeClientConfig("ombrix", {sshd_.knownHostsLine()},
                                      {"IdentityFile " + sshd_.authorizedKey().privateKey.string(), "SetEnv XDG_CONFIG_HOME=" + xdg().string()});
    // The local build: a source tree whose release output links to our agent.
    const fs::path release = tree() / "quill/native/target/x86_64-unknown-linux-musl/release";
    fs::create_directories(release);
    fs::create_symlink(OMBRIX_BINARY, release / "ombrix");
  }
  fs::path xdg() const { return dir_.path() / "xdg"; }
  fs::path cache() const { return dir_.path() / "cache"; }
  fs::path tree() const { return dir_.path() / "tree"; }
  fs::path dir() const { return dir_.path(); }
  const fs::path& clientConfig() const { return config_; }
  int sshPort() const { return sshd_.port(); }
  void writeOverride(const std::string& extra) const {
    std::ofstream(xdg() / "Velmora/OmbrixDeploy/env.sh") << "cache_dir=" << shellQuoted(cache().string()) << "\n" << extra;
  }

  using Body = std::function<rt::Task<void>(rt::Scope, std::shared_ptr<GatedConnection>)>;
  void run(Body body) {
    SshStack stack;
    stack.run([&](SshStack& s) -> rt::Task<void> {
      auto handler = std::make_shared<ScriptedPromptHandler>();
      auto connection = co_await s.components().sshConnectionService->connect(std::make_shared<TestOpenSshConfig>(handler),
                                                                                s.connectionTo(sshd_, config_));
      auto gated = std::make_shared<GatedConnection>(app::daemon::ssh::deploy::sshConnectionOf(connection));
      auto scope = rt::MakeScope(rt::Context(rt::dispatchers::Default()));
      std::exception_ptr failure;
      try {
        co_await body(scope, gated);
      } catch (...) {  // the sessions' scope ends first; the failure is rethrown
        failure = std::current_exception();
      }
      scope.job()->Cancel();
      scope.job()->Complete();
      co_await rt::Join(scope.job());
      if (failure) std::rethrow_exception(failure);
    });
  }

 private:
  TempDirectory dir_{"oroad"};
  LoopbackSshd sshd_;
  fs::path config_;
};

struct Started {
  std::string id;
  std::shared_ptr<StatusRecorder> recorder;
};

// Starts a session and opens the gate once its statuses are followed.
inline rt::Task<Started> startFollowed(OmbrixConnectionService& service, rt::Scope scope, std::shared_ptr<GatedConnection> connection,
                                std::string version, OmbrixDeploymentSettings settings) {
  const std::string id = co_await service.startDeploy(connection, version, std::move(settings));
  auto recorder = std::make_shared<StatusRecorder>(statuses::OmbrixDeploymentTrackerRegistry::instance().getStatusFlow(id));
  recorder->start(scope);
  co_await recorder->awaitKind<st::NotStarted>();
  connection->gate.Set(true);
  co_return Started{id, recorder};
}

inline OmbrixConnectionService serviceFor(rt::Scope scope, const std::string& repositoryBase, const std::string& caPem) {
  auto clients = std::make_shared<download::OmbrixHttpClientProvider>(caPem.empty() ? nullptr : trustOf(caPem));
  return OmbrixConnectionService(scope, std::make_shared<deploy::DefaultOmbrixDeployer>(std::make_shared<deploy::DefaultOmbrixArchiveDownloader>(clients)),
                                 std::make_shared<download::PackagesOmbrixResourceProvider>(repositoryBase, clients),
                                 [](int32_t) { return std::chrono::milliseconds(10); }, []() -> rt::Task<void> { co_return; });
}

}  // namespace road
}  // namespace app::daemon::ombrix::testing
