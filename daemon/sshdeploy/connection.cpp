#include "daemon/sshdeploy/connection.h"

#include "daemon/openssh/impl/connection_service.h"
#include "kernel/runtime/scope.h"

namespace app::daemon::ssh::deploy {
namespace {

class OpenSshDeployConnection final : public SshConnection {
 public:
  explicit OpenSshDeployConnection(std::shared_ptr<app::daemon::openssh::impl::OpenSshConnection> connection)
      : connection_(std::move(connection)) {}
  Task<std::shared_ptr<SshProcess>> executeCommand(std::vector<std::string> words, bool redirectStderr, bool withDynamicProxy,
                                                   bool allocatePty) override {
    co_return co_await connection_->executeCommand(std::move(words), allocatePty, withDynamicProxy, redirectStderr);
  }

 private:
  std::shared_ptr<app::daemon::openssh::impl::OpenSshConnection> connection_;
};

}  // namespace

std::shared_ptr<SshConnection> sshConnectionOf(std::shared_ptr<app::daemon::openssh::impl::OpenSshConnection> connection) {
  return std::make_shared<OpenSshDeployConnection>(std::move(connection));
}

Task<int32_t> awaitOrKill(std::shared_ptr<SshProcess> process, std::chrono::milliseconds limit) {
  auto wait = [process]() -> Task<int32_t> { co_return co_await process->awaitFinished(); };
  auto exited = co_await quill::runtime::WithTimeoutOrNull(limit, wait);
  if (exited) co_return *exited;
  process->close(true);
  co_return co_await process->awaitFinished();
}

}  // namespace app::daemon::ssh::deploy
