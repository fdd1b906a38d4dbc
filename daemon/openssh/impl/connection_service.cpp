#include "daemon/openssh/impl/connection_service.h"

#include "applib/os/os.h"
#include "daemon/core/shared/paths.h"
#include "daemon/core/shared/socket_path.h"
#include "kernel/base/native_text.h"

#include <fmt/format.h>

namespace app::daemon::openssh::impl {

namespace rt = quill::runtime;
namespace fs = std::filesystem;

fs::path DaemonBasedAskpassServiceInfoFuncs::nativeAskpassExecutablePath() {
  return app::daemon::shared::DaemonPaths::currentDaemonExecutable().parent_path() /
         (app::os::isWindows() ? "askpass.exe" : "askpass");
}

AskpassServiceInfo DaemonBasedAskpassServiceInfoFuncs::daemonBasedAskpassServiceInfo() {
  return AskpassServiceInfo{quill::util::Utf8OfPath(nativeAskpassExecutablePath()),
                            {{"SATCHEL_ASKPASS_SOCKET_PATH", app::daemon::shared::DaemonSocket::socketPath()}}};
}

OpenSshConnection::OpenSshConnection(SshConnectionId id, ValidatedSshConfig validatedConfig,
                                     std::shared_ptr<OpenSshRunnerFactory> factory,
                                     std::shared_ptr<SshOutputDumpImpl> outputDump,
                                     std::shared_ptr<OpenSshConfig> openSshConfig, SshListeners sshListeners,
                                     std::shared_ptr<SatchelSshEventHandler> eventHandler, rt::Scope scope)
    : id_(std::move(id)),
      validatedConfig_(std::move(validatedConfig)),
      factory_(std::move(factory)),
      outputDump_(std::move(outputDump)),
      openSshConfig_(std::move(openSshConfig)),
      sshListeners_(std::move(sshListeners)),
      eventHandler_(std::move(eventHandler)),
      scope_(std::move(scope)) {}

std::shared_ptr<OpenSshRunner> OpenSshConnection::runner() {
  std::lock_guard lock(runnerMutex_);
  if (!runner_) runner_ = factory_->create(validatedConfig_, openSshConfig_, sshListeners_);
  return runner_;
}

std::shared_ptr<OpenSshConnection> OpenSshConnection::withConfig(std::shared_ptr<OpenSshConfig> config) const {
  return std::make_shared<OpenSshConnection>(id_, validatedConfig_, factory_, outputDump_, std::move(config), sshListeners_,
                                             eventHandler_, scope_);
}

rt::Task<std::shared_ptr<OpenSshProcess>> OpenSshConnection::executeCommand(std::vector<std::string> command,
                                                                            bool allocatePty, bool withDynamicProxy,
                                                                            bool redirectStderr) {
  OpenSshCommand execute = open_ssh_command::Execute{std::move(command), allocatePty, withDynamicProxy, redirectStderr,
                                                     openSshConfig_->getPromptHandler()};
  co_return co_await executeWithLogAndAuthentication(std::move(execute));
}

rt::Task<std::shared_ptr<OpenSshProcess>> OpenSshConnection::startSftp() {
  OpenSshCommand sftp = open_ssh_command::Sftp{openSshConfig_->getPromptHandler()};
  co_return co_await executeWithLogAndAuthentication(std::move(sftp));
}

rt::Task<std::shared_ptr<OpenSshProcess>> OpenSshConnection::executeWithLogAndAuthentication(OpenSshCommand command) {
  auto start = [this, &command]() -> rt::Task<std::shared_ptr<OpenSshProcess>> {
    co_return co_await runner()->createProcess(command);
  };
  std::shared_ptr<OpenSshProcess> process = co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), start);
  if (outputDump_) {
    auto handle = outputDump_->dumpOutput(id_, process, openSshConfig_->getSshOutputDumpFilter());
    if (auto sink = openSshConfig_->getSshOutputDumpSink()) sink->add(handle);
  }
  auto forward = [process, handler = eventHandler_]() -> rt::Task<void> {
    co_await process->events().Collect([&](SshEvent event) -> rt::Task<void> {
      if (handler) co_await handler->handle(process->getId(), process->promptHandler(), event);
    });
  };
  scope_.Launch(forward);
  co_return process;
}

OpenSshConnectionServiceImpl::OpenSshConnectionServiceImpl(
    std::shared_ptr<SshAuthenticationManager> authenticationManager, std::shared_ptr<OpenSshRunnerFactory> openSshFactory,
    AskpassServiceInfo askpassServiceInfo, fs::path cacheDirectory, std::shared_ptr<SshOutputDumpImpl> outputDump,
    std::shared_ptr<CommonOpenSshPathsProvider> pathsProvider, std::shared_ptr<SshExecutableValidator> executableValidator,
    std::shared_ptr<SshConfigDumper> configDumper, std::shared_ptr<SshKeyResolver> keyResolver,
    std::shared_ptr<SshAgentConflictDetector> conflictDetector, rt::Scope scope)
    : authenticationManager_(std::move(authenticationManager)),
      openSshFactory_(std::move(openSshFactory)),
      askpassServiceInfo_(std::move(askpassServiceInfo)),
      cacheDirectory_(std::move(cacheDirectory)),
      outputDump_(std::move(outputDump)),
      pathsProvider_(std::move(pathsProvider)),
      executableValidator_(std::move(executableValidator)),
      configDumper_(std::move(configDumper)),
      keyResolver_(std::move(keyResolver)),
      conflictDetector_(std::move(conflictDetector)),
      scope_(std::move(scope)) {}

SshConnectionId OpenSshConnectionServiceImpl::generateId(const ConnectionInfo& info) {
  std::string text;
  if (info.userName) text += *info.userName + "@";
  text += info.host;
  if (info.port) text += ":" + std::to_string(*info.port);
  text += fmt::format("#{:08x}", static_cast<uint32_t>(quill::records::RecordHash(info)));
  return SshConnectionId{text};
}

rt::Task<std::shared_ptr<OpenSshConnection>> OpenSshConnectionServiceImpl::connect(std::shared_ptr<OpenSshConfig> config,
                                                                                   ConnectionInfo info) {
  const SshConnectionId id = generateId(info);
  std::optional<std::string> executable = info.sshExecutablePath;
  if (!executable && pathsProvider_->defaultSshExecutable()) executable = pathsProvider_->defaultSshExecutable()->location;
  const bool hasCustomAskpass = info.askpassExecutablePath.has_value();
  SshListeners listeners;
  if (!hasCustomAskpass) {
    listeners.push_back(std::make_shared<SatchelSshListenerImpl>(id, authenticationManager_, cacheDirectory_));
  }
  const SshListeners sshAddListeners{std::make_shared<SshAddResultSshListenerImpl>(
      info, id, authenticationManager_, config->getPromptHandler(), cacheDirectory_)};
  ConnectionInfo patched = info;
  if (!hasCustomAskpass) {
    patched.askpassExecutablePath = askpassServiceInfo_.askpassExecutablePath;
    for (const auto& [name, value] : askpassServiceInfo_.environment) patched.environment[name] = value;
  }
  ValidatedSshConfig validated = co_await ValidatedSshConfig::create(executable, patched, executableValidator_, configDumper_,
                                                                     keyResolver_, conflictDetector_, sshAddListeners);
  std::shared_ptr<SatchelSshEventHandler> handler;
  if (!hasCustomAskpass) handler = std::make_shared<SatchelSshEventHandler>(id, info, authenticationManager_);
  co_return std::make_shared<OpenSshConnection>(id, std::move(validated), openSshFactory_, outputDump_, std::move(config),
                                                std::move(listeners), std::move(handler), scope_);
}

rt::Task<std::shared_ptr<OpenSshConnection>> PooledSshConnectionService::connect(std::shared_ptr<OpenSshConfig> config,
                                                                                 ConnectionInfo info) {
  co_await mutex_.Lock();
  std::exception_ptr failure;
  std::shared_ptr<OpenSshConnection> connection;
  try {
    std::shared_ptr<OpenSshConnection> pooled;
    {
      std::lock_guard lock(sizeMutex_);
      if (auto found = pool_.find(info); found != pool_.end()) pooled = found->second;
    }
    if (pooled) {
      connection = pooled->withConfig(std::move(config));
    } else {
      connection = co_await underlying_->connect(std::move(config), info);
      if (connection->isReusable()) {
        std::lock_guard lock(sizeMutex_);
        pool_.emplace(info, connection);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  mutex_.Unlock();
  if (failure) std::rethrow_exception(failure);
  co_return connection;
}

size_t PooledSshConnectionService::size() const {
  std::lock_guard lock(sizeMutex_);
  return pool_.size();
}

}  // namespace app::daemon::openssh::impl
