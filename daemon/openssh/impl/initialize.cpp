#include "daemon/openssh/impl/initialize.h"

#include "applib/logger/logger.h"
#include "kernel/base/native_text.h"


namespace app::daemon::openssh::impl {

namespace rt = quill::runtime;

rt::Task<std::optional<std::string>> AskpassHandlerImpl::handleAskpass(std::string sessionId, std::string prompt) {
  if (mirrorPrompt_) co_return prompt;
  co_return co_await manager_->requestInput(std::move(sessionId), std::move(prompt));
}

bool InitializeSshFuncs::mirrorPromptFromEnvironment() {
  return quill::util::EnvironmentVariable("VELMORA_DAEMON_SSH_ASKPASS_MIRROR_PROMPT") == "true";
}

rt::JobPtr InitializeSshFuncs::launchSshOutputCleanup(const rt::Scope& scope, std::function<Task<void>()> cleanup) {
  auto loop = [cleanup]() -> rt::Task<void> {
    static const auto log = app::logger::Companion::instance();
    while (true) {
      try {
        co_await cleanup();
      } catch (const rt::CancellationException&) {
        throw;
      } catch (...) {
        log->warn("Failed to clean up SSH process outputs", std::current_exception());
      }
      co_await rt::Delay(kCleanupPeriod);
    }
  };
  return scope.Launch(loop, rt::LaunchOptions(rt::Context(std::make_shared<rt::TaskName>("SSH output cleanup"))));
}

SshComponents InitializeSshFuncs::initializeSsh(const rt::Scope& scope, const SshSettings& settings) {
  auto validator = std::make_shared<SshExecutableValidatorImpl>();
  auto paths = std::make_shared<CommonOpenSshPathsProviderImpl>(validator);
  auto commandBuilder = std::make_shared<SshCommandBuilderImpl>();
  auto keyResolver = std::make_shared<SshKeyResolverImpl>(std::make_shared<SshAgentInterfaceFactoryImpl>(), commandBuilder,
                                                          scope, std::make_shared<EnvironmentSshAuthSockProvider>(),
                                                          settings.keyAccessProbe);
  auto outputDump = std::make_shared<SshOutputDumpImpl>(settings.logDirectory, [] { return std::chrono::system_clock::now(); },
                                                        scope);
  launchSshOutputCleanup(scope, [outputDump]() { return outputDump->cleanup(); });
  auto manager = std::make_shared<SshAuthenticationManager>(scope);
  const AskpassServiceInfo askpass =
      settings.askpassServiceInfo ? *settings.askpassServiceInfo : DaemonBasedAskpassServiceInfoFuncs::daemonBasedAskpassServiceInfo();
  auto runnerFactory = std::make_shared<OpenSshRunnerFactoryImpl>(commandBuilder, settings.portAllocator,
                                                                  validator, scope);
  auto configDumper = std::make_shared<SshConfigDumperImpl>(commandBuilder);
  auto conflictDetector = std::make_shared<SshAgentConflictDetectorImpl>(std::make_shared<EnvironmentSshAuthSockProvider>());
  auto service = std::make_shared<OpenSshConnectionServiceImpl>(manager, runnerFactory, askpass, settings.cacheDirectory,
                                                                outputDump, paths, validator, configDumper, keyResolver,
                                                                conflictDetector, scope);
  auto pooled = std::make_shared<PooledSshConnectionService>(service);
  auto handler = std::make_shared<AskpassHandlerImpl>(manager, settings.mirrorPrompt);
  return SshComponents{pooled, handler, manager, outputDump};
}

}  // namespace app::daemon::openssh::impl
