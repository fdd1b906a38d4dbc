#pragma once
// The daemon's one OpenSSH stack, built once at start-up in the service scope.

#include "daemon/openssh/impl/connection_service.h"

namespace app::daemon::openssh::impl {

class AskpassHandler {
 public:
  virtual ~AskpassHandler() = default;
  // The answer for OpenSSH, or none (answered as the empty text).
  virtual Task<std::optional<std::string>> handleAskpass(std::string sessionId, std::string prompt) = 0;
};

// The manager's answer; with the mirror switch on, the prompt itself (a test switch).
class AskpassHandlerImpl final : public AskpassHandler {
 public:
  AskpassHandlerImpl(std::shared_ptr<SshAuthenticationManager> manager, bool mirrorPrompt)
      : manager_(std::move(manager)), mirrorPrompt_(mirrorPrompt) {}
  Task<std::optional<std::string>> handleAskpass(std::string sessionId, std::string prompt) override;

 private:
  std::shared_ptr<SshAuthenticationManager> manager_;
  bool mirrorPrompt_;
};

struct SshComponents {
  std::shared_ptr<PooledSshConnectionService> sshConnectionService;
  std::shared_ptr<AskpassHandler> askpassHandler;
  std::shared_ptr<SshAuthenticationManager> authenticationManager;
  std::shared_ptr<SshOutputDumpImpl> outputDump;
};

struct SshSettings {
  std::filesystem::path cacheDirectory;
  std::filesystem::path logDirectory;
  bool mirrorPrompt = false;
  std::shared_ptr<SshKeyAccessProbe> keyAccessProbe = SshKeyAccessProbe::defaultProbe();
  // The daemon's own askpass program and socket unless a test names others.
  std::optional<AskpassServiceInfo> askpassServiceInfo;
  // The process's port finder unless a test puts itself between the finding and the start.
  std::shared_ptr<DynamicPortAllocator> portAllocator = std::make_shared<DynamicPortAllocatorImpl>();
};

struct InitializeSshFuncs {
  static constexpr std::chrono::seconds kCleanupPeriod{60};
  static SshComponents initializeSsh(const quill::runtime::Scope& scope, const SshSettings& settings);
  // "SSH output cleanup": the clean-up at once, then 60 s after each run ends, until cancelled.
  static quill::runtime::JobPtr launchSshOutputCleanup(const quill::runtime::Scope& scope,
                                                       std::function<Task<void>()> cleanup);
  // VELMORA_DAEMON_SSH_ASKPASS_MIRROR_PROMPT is exactly "true".
  static bool mirrorPromptFromEnvironment();
};

}  // namespace app::daemon::openssh::impl
