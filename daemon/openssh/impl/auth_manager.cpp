#include "daemon/openssh/impl/auth_manager.h"

#include "applib/logger/logger.h"
#include "daemon/openssh/impl/prompt_parser.h"

#include <fmt/format.h>

namespace app::daemon::openssh::impl {

namespace rt = quill::runtime;
using quill::util::IllegalStateException;
using Session = SshAuthenticationManager::AuthenticationSession;

namespace {
// Made before main: made at its first use, on a pool thread, it would stay on that thread's heap.
const auto kAuthLogger = app::logger::taggedLogger("SshAuthenticationManager");
const std::shared_ptr<app::logger::TaggedLogger>& authLog() { return kAuthLogger; }
}  // namespace

std::string isoDuration(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  if (ms % 1000 == 0) return "PT" + std::to_string(ms / 1000) + "S";
  std::string fraction = fmt::format("{:03d}", ms % 1000);
  while (fraction.back() == '0') fraction.pop_back();
  return "PT" + std::to_string(ms / 1000) + "." + fraction + "S";
}

Session::AuthenticationSession(std::string sessionId, SshConnectionId sshConnectionId, bool shouldAskForPassword,
                               std::shared_ptr<SshPromptHandler> sshPromptHandler)
    : sessionId_(std::move(sessionId)),
      sshConnectionId_(std::move(sshConnectionId)),
      shouldAskForPassword_(shouldAskForPassword),
      sshPromptHandler_(std::move(sshPromptHandler)) {}

rt::Task<std::string> Session::requestInput(std::string prompt) {
  SshPrompt parsed = SshPromptParser::parse(prompt);
  if (auto* fingerprint = std::get_if<ssh_prompt::Fingerprint>(&parsed)) {
    co_return answerText(co_await sshPromptHandler_->handleFingerprint(sessionId_, *fingerprint));
  }
  co_return co_await handleAuth(std::move(parsed));
}

rt::Task<std::string> Session::handleAuth(SshPrompt prompt) {
  co_await lock_.Lock();
  std::exception_ptr failure;
  std::string result;
  try {
    const std::optional<std::string> method = authenticationMethod_.Get();
    if (method && skippedAuthMethods_.Get().count(*method)) {
      // a method the user skipped: OpenSSH gets the empty answer and moves on
    } else if (closed_.IsCompleted()) {
      // closed (a cancel or the end of authentication): the user is not asked again
    } else if (!shouldAskForPassword_) {
      authLog()->warn("Environment " + quill::records::RecordText(sshConnectionId_) +
                  " shouldn't ask for password. Denying the request");
    } else {
      auto race = [this, &prompt, method](rt::Scope scope) -> rt::Task<std::string> {
        rt::CompletableDeferred<std::string> first;
        auto ask = [this, prompt, method, first]() -> rt::Task<void> {
          const AuthAnswer answer = co_await sshPromptHandler_->handleAuth(sessionId_, prompt);
          std::string text;
          if (const auto* typed = std::get_if<auth_answer::Answer>(&answer)) {
            text = typed->value;
          } else if (std::holds_alternative<auth_answer::Cancel>(answer)) {
            co_await close();
          } else if (method) {
            skippedAuthMethods_.Update([&](const std::set<std::string>& skipped) {
              auto next = skipped;
              next.insert(*method);
              return next;
            });
          }
          first.Complete(std::move(text));
        };
        auto closed = closed_;
        auto onClose = [closed, first]() -> rt::Task<void> {
          co_await closed.Await();
          first.Complete(std::string());
        };
        auto asking = scope.Launch(ask);
        auto watching = scope.Launch(onClose);
        std::string text = co_await first.Await();
        asking->Cancel();
        watching->Cancel();
        co_return text;
      };
      result = co_await rt::CoroutineScope(race);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  lock_.Unlock();
  if (failure) std::rethrow_exception(failure);
  co_return result;
}

rt::Task<void> Session::close() {
  co_await sshPromptHandler_->onAuthSessionClose(sessionId_);
  closed_.Complete();
}

rt::Task<void> Session::reportError(std::string error) { co_await sshPromptHandler_->reportError(sessionId_, std::move(error)); }

SshAuthenticationManager::SshAuthenticationManager(rt::Scope scope, std::chrono::milliseconds timeout)
    : scope_(std::move(scope)), timeout_(timeout) {}

void SshAuthenticationManager::preRegisterSession(const std::string& sessionId) {
  std::lock_guard lock(preRegisteredMutex_);
  preRegisteredSessionIds_.insert(sessionId);
}

void SshAuthenticationManager::deRegisterSession(const std::string& sessionId) {
  std::lock_guard lock(preRegisteredMutex_);
  preRegisteredSessionIds_.erase(sessionId);
  announcements_.erase(sessionId);
}

rt::Task<void> SshAuthenticationManager::createSession(std::string sessionId, SshConnectionId sshConnectionId,
                                                       std::shared_ptr<SshPromptHandler> sshPromptHandler,
                                                       bool shouldAskForPassword) {
  authLog()->debug("Creating session " + sessionId);
  auto session = std::make_shared<Session>(sessionId, std::move(sshConnectionId), shouldAskForPassword,
                                           std::move(sshPromptHandler));
  co_await guarded_->lock.Lock();
  guarded_->sessions.Update([&](const SessionMap& map) {
    auto next = map;
    next[sessionId] = session;
    return next;
  });
  guarded_->lock.Unlock();
}

rt::Task<std::shared_ptr<Session>> SshAuthenticationManager::awaitSession(const std::string& sessionId) {
  auto watch = [this, sessionId]() -> rt::Task<std::shared_ptr<Session>> {
    const SessionMap map =
        co_await guarded_->sessions.Watch().First([&sessionId](const SessionMap& m) { return m.count(sessionId) > 0; });
    co_return map.at(sessionId);
  };
  auto found = co_await rt::WithTimeoutOrNull(timeout_, watch);
  co_return found ? *found : nullptr;
}

rt::Task<void> SshAuthenticationManager::registerAuthMethod(std::string sessionId, std::string method) {
  authLog()->debug("Setting auth method " + method + " for session " + sessionId);
  auto session = co_await awaitSession(sessionId);
  if (!session) {
    authLog()->debug("Auth method event '" + method + "' ignored because session with id: " + sessionId + " couldn't be found");
    co_return;
  }
  session->setAuthenticationMethod(method);
}

rt::Task<void> SshAuthenticationManager::reportAskpassRequest(std::string sessionId) {
  {
    std::lock_guard lock(preRegisteredMutex_);
    ++announcements_[sessionId];
  }
  co_await guarded_->lock.Lock();
  askpassRequests_.Update([&](const std::vector<std::string>& list) {
    auto next = list;
    next.push_back(sessionId);
    return next;
  });
  guarded_->lock.Unlock();
}

rt::Task<void> SshAuthenticationManager::reportError(std::string sessionId, std::string error) {
  auto session = co_await awaitSession(sessionId);
  if (!session) {
    authLog()->debug("Error '" + error + "' ignored because session with id: " + sessionId + " couldn't be found");
    co_return;
  }
  if (!session->isClosed()) co_await session->reportError(error);
}

rt::Task<void> SshAuthenticationManager::closeSession(std::string sessionId) {
  authLog()->debug("Closing session " + sessionId);
  co_await guarded_->lock.Lock();
  std::exception_ptr failure;
  try {
    const SessionMap map = guarded_->sessions.Get();
    if (auto found = map.find(sessionId); found != map.end()) co_await found->second->close();
  } catch (...) {
    failure = std::current_exception();
  }
  guarded_->lock.Unlock();
  auto remove = [weak = std::weak_ptr<Guarded>(guarded_), delay = timeout_, sessionId]() -> rt::Task<void> {
    co_await rt::Delay(delay);
    const std::shared_ptr<Guarded> guarded = weak.lock();
    if (!guarded) co_return;
    co_await guarded->lock.Lock();
    guarded->sessions.Update([&](const SessionMap& map) {
      auto next = map;
      next.erase(sessionId);
      return next;
    });
    guarded->lock.Unlock();
  };
  scope_.Launch(remove);
  if (failure) std::rethrow_exception(failure);
}

rt::Task<std::string> SshAuthenticationManager::requestInput(std::string sessionId, std::string prompt) {
  uint64_t announcedBefore = 0;
  {
    std::lock_guard lock(preRegisteredMutex_);
    if (!preRegisteredSessionIds_.count(sessionId)) throw IllegalStateException("Unknown session id: " + sessionId);
    announcedBefore = announcements_[sessionId];
  }
  auto announced = [this, sessionId, announcedBefore]() -> rt::Task<void> {
    co_await askpassRequests_.Watch().First([&](const std::vector<std::string>& list) {
      if (std::find(list.begin(), list.end(), sessionId) != list.end()) return true;
      std::lock_guard lock(preRegisteredMutex_);
      return announcements_[sessionId] > announcedBefore;
    });
  };
  const auto inTime = co_await rt::WithTimeoutOrNull(timeout_, announced);
  if (!inTime) {
    throw IllegalStateException("Didn't get input request for sessionId: " + sessionId + " within " +
                                isoDuration(timeout_) + " timeout");
  }
  co_await guarded_->lock.Lock();
  askpassRequests_.Update([&](const std::vector<std::string>& list) {
    auto next = list;
    if (auto at = std::find(next.begin(), next.end(), sessionId); at != next.end()) next.erase(at);
    return next;
  });
  guarded_->lock.Unlock();
  auto session = co_await awaitSession(sessionId);
  if (!session) throw IllegalStateException("Cannot find authentication session for id: " + sessionId);
  co_return co_await session->requestInput(std::move(prompt));
}

}  // namespace app::daemon::openssh::impl
