#pragma once
// Answers OpenSSH's askpass questions: a request is accepted only for a session id that a run
// pre-registered and that OpenSSH's output announced; it then goes to the connection's prompt handler
// through the run's authentication session, which also remembers skipped methods and a cancel.

#include "daemon/openssh/model.h"
#include "kernel/runtime/mutex.h"
#include "kernel/runtime/scope.h"
#include "kernel/runtime/state.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace app::daemon::openssh::impl {

class SshAuthenticationManager {
 public:
  static constexpr std::chrono::seconds kTimeout{30};

  class AuthenticationSession {
   public:
    AuthenticationSession(std::string sessionId, SshConnectionId sshConnectionId, bool shouldAskForPassword,
                          std::shared_ptr<SshPromptHandler> sshPromptHandler);
    Task<std::string> requestInput(std::string prompt);
    Task<void> close();
    Task<void> reportError(std::string error);
    void setAuthenticationMethod(std::string method) { authenticationMethod_.Set(std::move(method)); }
    bool isClosed() const { return closed_.IsCompleted(); }
    const std::string& sessionId() const { return sessionId_; }

   private:
    Task<std::string> handleAuth(SshPrompt prompt);
    std::string sessionId_;
    SshConnectionId sshConnectionId_;
    bool shouldAskForPassword_;
    std::shared_ptr<SshPromptHandler> sshPromptHandler_;
    quill::runtime::Mutex lock_;
    quill::runtime::CompletableDeferred<void> closed_;
    quill::runtime::StateVar<std::optional<std::string>> authenticationMethod_{std::nullopt};
    quill::runtime::StateVar<std::set<std::string>> skippedAuthMethods_{{}};
  };
  using SessionMap = std::map<std::string, std::shared_ptr<AuthenticationSession>>;

  // `timeout` bounds every wait and delays the removal of closed sessions.
  explicit SshAuthenticationManager(quill::runtime::Scope scope, std::chrono::milliseconds timeout = kTimeout);

  void preRegisterSession(const std::string& sessionId);
  void deRegisterSession(const std::string& sessionId);
  Task<void> createSession(std::string sessionId, SshConnectionId sshConnectionId,
                           std::shared_ptr<SshPromptHandler> sshPromptHandler, bool shouldAskForPassword);
  Task<void> registerAuthMethod(std::string sessionId, std::string method);
  Task<void> reportAskpassRequest(std::string sessionId);
  Task<void> reportError(std::string sessionId, std::string error);
  Task<void> closeSession(std::string sessionId);
  // The answer text for OpenSSH; IllegalStateException for an unknown id, a request never announced or
  // a session that never appears.
  Task<std::string> requestInput(std::string sessionId, std::string prompt);

  SessionMap sessions() const { return guarded_->sessions.Get(); }
  std::vector<std::string> askpassRequests() const { return askpassRequests_.Get(); }

 private:
  Task<std::shared_ptr<AuthenticationSession>> awaitSession(const std::string& sessionId);

  quill::runtime::Scope scope_;
  std::chrono::milliseconds timeout_;
  mutable std::mutex preRegisteredMutex_;
  std::set<std::string> preRegisteredSessionIds_;
  // Announcements per id so far: a request that was waiting when one came passes even if another
  // request consumed the list entry first.
  std::map<std::string, uint64_t> announcements_;
  // Shared with the delayed removals of closed sessions, which hold it weakly: a removal that is due
  // after the manager has gone finds nothing to remove.
  struct Guarded {
    quill::runtime::Mutex lock;
    quill::runtime::StateVar<SessionMap> sessions{{}};
  };
  std::shared_ptr<Guarded> guarded_ = std::make_shared<Guarded>();
  quill::runtime::StateVar<std::vector<std::string>> askpassRequests_{{}};
};

// ISO-8601 form of a duration in whole seconds or milliseconds: "PT30S", "PT0.25S".
std::string isoDuration(std::chrono::milliseconds duration);

}  // namespace app::daemon::openssh::impl
