#include "daemon/openssh/impl/listeners.h"

#include "daemon/openssh/impl/ssh_log.h"
#include "daemon/os/files/private_files.h"
#include "kernel/base/native_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace app::daemon::openssh::impl {

namespace rt = quill::runtime;
namespace fs = std::filesystem;

namespace {
void copyAndRemoveAskpassLog(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!text.str().empty()) askpassLog()->debug("Askpass log:\n" + text.str());
  std::error_code ignored;
  fs::remove(file, ignored);
}

}  // namespace

rt::Task<void> SatchelSshEventHandler::handle(const std::string& sessionId, std::shared_ptr<SshPromptHandler> promptHandler,
                                              const SshEvent& event) {
  const std::string idText = quill::records::RecordText(id_);
  if (const auto* started = std::get_if<ssh_event::AuthenticationStarted>(&event)) {
    sshLog()->info("Authentication started for host: " + started->host + " as user: " + started->user);
    co_await authenticationManager_->createSession(sessionId, id_, std::move(promptHandler),
                                                   connectionInfo_.shouldAskForPassword);
  } else if (const auto* method = std::get_if<ssh_event::AuthenticationMethodStarted>(&event)) {
    sshLog()->info("Authentication method started: " + method->method);
    co_await authenticationManager_->registerAuthMethod(sessionId, method->method);
  } else if (std::holds_alternative<ssh_event::AskpassRequested>(event)) {
    co_await authenticationManager_->reportAskpassRequest(sessionId);
  } else if (std::holds_alternative<ssh_event::AuthenticationFinished>(event)) {
    sshLog()->info("Authentication succeeded for connection: " + idText);
    co_await authenticationManager_->closeSession(sessionId);
  } else if (std::holds_alternative<ssh_event::AuthenticationFailed>(event)) {
    sshLog()->info("Authentication failed for connection: " + idText + ".");
    co_await authenticationManager_->reportError(sessionId, "Authentication failed");
  }
}

std::string SatchelSshListenerImplFuncs::normalized(const SshConnectionId& id) {
  std::string text = quill::records::RecordText(id);
  for (auto& c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) c = '_';
  }
  return text;
}

fs::path SatchelSshListenerImplFuncs::createAskpassLogFile(const fs::path& cacheLocation, const SshConnectionId& id,
                                                           const std::string& sessionId) {
  const fs::path directory = cacheLocation / "askpass_log";
  fs::create_directories(directory);
  const fs::path file = directory / quill::util::PathOfUtf8("askpass_log_" + normalized(id) + "_" + sessionId);
  const int fd = app::daemon::os::files::openPrivateFile(file, app::daemon::os::files::PrivateOpen::CreateNew);
  if (fd < 0) {
    throw quill::util::IOException("Cannot create askpass log file " + file.string() + ": " + std::strerror(errno));
  }
  ::close(fd);
  return file;
}

rt::Task<void> SatchelSshListenerImpl::beforeSsh(SshContext& context) {
  const fs::path file = SatchelSshListenerImplFuncs::createAskpassLogFile(cacheLocation_, id_, context.id);
  authenticationManager_->preRegisterSession(context.id);
  putEnvironment(context.environment, "SATCHEL_ASKPASS_LOG", quill::util::Utf8OfPath(file));
  logFiles_.Update([&](const std::map<std::string, fs::path>& map) {
    auto next = map;
    next[context.id] = file;
    return next;
  });
  co_return;
}

rt::Task<void> SatchelSshListenerImpl::afterSsh(SshContext& context) {
  const auto files = logFiles_.Get();
  const auto found = files.find(context.id);
  if (found == files.end()) throw quill::util::IllegalStateException("No askpass log file for session " + context.id);
  authenticationManager_->deRegisterSession(context.id);
  co_await authenticationManager_->closeSession(context.id);
  copyAndRemoveAskpassLog(found->second);
  logFiles_.Update([&](const std::map<std::string, fs::path>& map) {
    auto next = map;
    next.erase(context.id);
    return next;
  });
}

rt::Task<void> SshAddResultSshListenerImpl::beforeSshAdd(SshAddContext& context) {
  if (!connectionInfo_.askpassExecutablePath) {
    const bool add = co_await sshPromptHandler_->shouldAddKeyToSshAgent(context.keyPath);
    if (add) {
      const fs::path file = SatchelSshListenerImplFuncs::createAskpassLogFile(cacheLocation_, id_, context.sessionId);
      putEnvironment(context.environment, "SATCHEL_ASKPASS_LOG", quill::util::Utf8OfPath(file));
    } else {
      context.cancel();
    }
  }
  co_await authenticationManager_->createSession(context.sessionId, id_, sshPromptHandler_,
                                                 connectionInfo_.shouldAskForPassword);
  authenticationManager_->preRegisterSession(context.sessionId);
}

rt::Task<void> SshAddResultSshListenerImpl::onSshAddAskpassRequest(SshAddContext& context) {
  co_await authenticationManager_->reportAskpassRequest(context.sessionId);
}

rt::Task<void> SshAddResultSshListenerImpl::afterSshAdd(SshAddContext& context, const SshAddResult& result) {
  std::exception_ptr failure;
  try {
    if (const auto* failed = std::get_if<ssh_add_result::Failure>(&result)) {
      co_await sshPromptHandler_->notifyAddKeyToAgentFailed(context.keyPath, failed->errorMessage);
    } else if (std::holds_alternative<ssh_add_result::CancelledByUser>(result)) {
      sshLog()->info("The addition of SSH key: '" + context.keyPath + "' was cancelled by the user");
    }
  } catch (...) {
    failure = std::current_exception();
  }
  authenticationManager_->deRegisterSession(context.sessionId);
  co_await authenticationManager_->closeSession(context.sessionId);
  // The run's askpass log goes into the daemon's log, as after an ssh run, and its file goes away.
  for (const auto& [name, value] : context.environment) {
    if (name == "SATCHEL_ASKPASS_LOG") copyAndRemoveAskpassLog(quill::util::PathOfUtf8(value));
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace app::daemon::openssh::impl
