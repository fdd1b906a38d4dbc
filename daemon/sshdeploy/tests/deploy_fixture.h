#pragma once
// The loopback sshd and the daemon's OpenSSH stack for the deploy tests, with a connection that keeps
// every process it starts so that a test can see what became of them.

#include "daemon/openssh/tests/ssh_harness.h"
#include "daemon/sshdeploy/connection.h"

#include <fstream>
#include <mutex>

namespace app::daemon::ssh::deploy::testing {

namespace rt = quill::runtime;
using namespace app::daemon::openssh::testing;

// A process that keeps a copy of every byte array written to its input.
class RecordingProcess final : public SshProcess {
 public:
  explicit RecordingProcess(std::shared_ptr<SshProcess> real) : real_(std::move(real)) {}
  Task<std::vector<app::ssh::SshError>> awaitErrors() override { return real_->awaitErrors(); }
  Task<int32_t> awaitFinished() override { return real_->awaitFinished(); }
  void close(bool force) override { real_->close(force); }
  Task<void> closeInput() override { return real_->closeInput(); }
  void consumeInput(std::istream& input) override { real_->consumeInput(input); }
  void consumeInput(std::span<const uint8_t> bytes) override {
    {
      std::lock_guard lock(mutex_);
      inputs_.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    real_->consumeInput(bytes);
  }
  std::optional<int32_t> getDynamicForwardingPort() const override { return real_->getDynamicForwardingPort(); }
  quill::runtime::Flow<std::string> getErrorOutput() const override { return real_->getErrorOutput(); }
  std::string getId() const override { return real_->getId(); }
  quill::runtime::Flow<std::string> getOutput() const override { return real_->getOutput(); }
  std::vector<std::string> inputs() {
    std::lock_guard lock(mutex_);
    return inputs_;
  }

 private:
  std::shared_ptr<SshProcess> real_;
  std::mutex mutex_;
  std::vector<std::string> inputs_;
};

class RecordingConnection final : public SshConnection {
 public:
  explicit RecordingConnection(std::shared_ptr<SshConnection> real) : real_(std::move(real)) {}
  Task<std::shared_ptr<SshProcess>> executeCommand(std::vector<std::string> words, bool redirectStderr, bool withDynamicProxy,
                                                   bool allocatePty) override {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back({words, allocatePty});
    }
    auto process = std::make_shared<RecordingProcess>(co_await real_->executeCommand(std::move(words), redirectStderr, withDynamicProxy, allocatePty));
    std::lock_guard lock(mutex_);
    processes_.push_back(process);
    co_return process;
  }
  struct Started {
    std::vector<std::string> words;
    bool allocatePty;
  };
  std::vector<Started> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  std::vector<std::shared_ptr<RecordingProcess>> processes() {
    std::lock_guard lock(mutex_);
    return processes_;
  }

 private:
  std::shared_ptr<SshConnection> real_;
  std::mutex mutex_;
  std::vector<Started> commands_;
  std::vector<std::shared_ptr<RecordingProcess>> processes_;
};

// Where a connection's SOCKS ports come from; the stack's defaults unless a test names its own.
struct ProxyPorts {
  std::shared_ptr<app::daemon::openssh::impl::DynamicPortAllocator> allocator;
  std::optional<app::network::PortRange> range = perProcessProxyPorts();
};

// Runs `body` with a connection to a loopback sshd, logged in with its key.
inline void withConnection(LoopbackSshd& sshd, std::function<rt::Task<void>(std::shared_ptr<RecordingConnection>, SshStack&)> body,
                           ProxyPorts ports = {}) {
  const auto config = sshd.writeClientConfig("deploy", {sshd.knownHostsLine()}, {"IdentityFile " + sshd.authorizedKey().privateKey.string()});
  SshStack stack;
  stack.portAllocator = ports.allocator;
  stack.run([&](SshStack& s) -> rt::Task<void> {
    auto handler = std::make_shared<ScriptedPromptHandler>();
    auto openSshConfig = std::make_shared<TestOpenSshConfig>(handler);
    openSshConfig->range = ports.range;
    auto connection = co_await s.components().sshConnectionService->connect(openSshConfig, s.connectionTo(sshd, config));
    co_await body(std::make_shared<RecordingConnection>(sshConnectionOf(connection)), s);
  });
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

}  // namespace app::daemon::ssh::deploy::testing
