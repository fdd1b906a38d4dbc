#include "daemon/openssh/impl/keys.h"

#include "daemon/openssh/impl/ssh_log.h"
#include "daemon/openssh/impl/config_parser.h"
#include "daemon/openssh/impl/event_parser.h"
#include "daemon/openssh/impl/input_stream_flow.h"
#include "daemon/openssh/impl/process_io.h"
#include "kernel/base/native_text.h"
#include "kernel/runtime/dispatcher.h"
#include "kernel/base/native_text.h"

#include <algorithm>
#include <sstream>

#include <unistd.h>

namespace app::daemon::openssh::impl {

namespace rt = quill::runtime;
namespace fs = std::filesystem;

namespace {


class NoPrivacyProtection final : public SshKeyAccessProbe {
 public:
  bool isDeniedByPrivacyProtection(const fs::path&) const override { return false; }
};

std::string joinQuoted(const std::vector<std::string>& words) { return "'" + joinWords(words) + "'"; }

void logProcessError(const std::string& message, const std::vector<std::string>& command, int32_t exitCode,
                     const std::string& out, const std::string& err) {
  sshLog()->warn(message + "\nCommand " + joinQuoted(command) + " failed with exit code " + std::to_string(exitCode) +
              "\nStdout: " + out + "\nStderr: " + err);
}

std::string failureText(const std::exception_ptr& failure) { return quill::util::MessageOf(failure); }

}  // namespace

std::optional<std::string> EnvironmentSshAuthSockProvider::sshAuthSock() const {
  return quill::util::EnvironmentVariable("SSH_AUTH_SOCK");
}

std::shared_ptr<SshKeyAccessProbe> SshKeyAccessProbe::defaultProbe() {
  static const auto probe = std::make_shared<NoPrivacyProtection>();
  return probe;
}

CliSshAgentInterface::CliSshAgentInterface(Environment initialEnvironment, SshListeners sshListeners, rt::Scope scope)
    : initialEnvironment_(std::move(initialEnvironment)), sshListeners_(std::move(sshListeners)), scope_(std::move(scope)) {}

Environment CliSshAgentInterface::environmentWith(const Environment& extra) const {
  Environment env = initialEnvironment_;
  for (const auto& [name, value] : extra) putEnvironment(env, name, value);
  return env;
}

std::string CliSshAgentInterface::fingerprintOf(const std::string& line, bool trimmed) {
  std::string text = line;
  if (trimmed) {
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  }
  std::vector<std::string> pieces;
  size_t at = 0;
  while (pieces.size() < 2) {
    const auto blank = text.find(' ', at);
    pieces.push_back(text.substr(at, blank == std::string::npos ? std::string::npos : blank - at));
    if (blank == std::string::npos) break;
    at = blank + 1;
  }
  return pieces.size() == 2 ? pieces[0] + " " + pieces[1] : pieces[0];
}

std::string CliSshAgentInterface::keyPathText(const fs::path& key, app::os::Os os) {
  std::string text = quill::util::Utf8OfPath(key);
  if (os == app::os::Os::Windows) std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

rt::Task<std::optional<std::string>> CliSshAgentInterface::tryGetFingerprint(const fs::path& key) {
  const std::string keyText = keyPathText(key);
  const std::vector<std::string> command{"ssh-keygen", "-l", "-f", keyText};
  try {
    auto collect = [command]() -> rt::Task<CollectedOutput> {
      const ProcessDescription description{command, {}, false};
      auto child = startProcess(description);
      co_return co_await collectOutput(child);
    };
    std::optional<CollectedOutput> result = co_await rt::WithTimeoutOrNull(std::chrono::seconds(15), collect);
    if (!result) co_return std::nullopt;
    if (result->exitCode != 0) {
      logProcessError("Couldn't check if the key '" + keyText + "' is in ssh-agent, will be added again", command,
                      result->exitCode, result->output, result->errorOutput);
      co_return std::nullopt;
    }
    co_return fingerprintOf(result->output, false);
  } catch (const rt::CancellationException&) {
    throw;
  } catch (...) {
    co_return std::nullopt;
  }
}

rt::Task<std::vector<std::string>> CliSshAgentInterface::fingerprints() {
  co_await fingerprintsStart_.Lock();
  if (!fingerprints_) {
    auto env = environmentWith({});
    auto list = [env]() -> rt::Task<std::vector<std::string>> {
      std::vector<std::string> out;
      try {
        auto child = startProcess(ProcessDescription{{"ssh-add", "-l"}, env, false});
        const CollectedOutput result = co_await collectOutput(child);
        std::istringstream lines(result.output);
        std::string line;
        while (std::getline(lines, line)) {
          const std::string fingerprint = fingerprintOf(line, true);
          if (fingerprint.find_first_not_of(" \t") != std::string::npos) out.push_back(fingerprint);
        }
      } catch (const rt::CancellationException&) {
        throw;
      } catch (...) {
        out.clear();
      }
      co_return out;
    };
    fingerprints_ = scope_.Async(list);
  }
  fingerprintsStart_.Unlock();
  co_return co_await fingerprints_->Await();
}

rt::Task<bool> CliSshAgentInterface::isInAgent(fs::path key) {
  const auto fingerprint = co_await tryGetFingerprint(key);
  if (fingerprint) {
    const auto known = co_await fingerprints();
    if (std::find(known.begin(), known.end(), *fingerprint) != known.end()) {
      sshLog()->info("Key " + keyPathText(key) + " is already in ssh-agent");
      co_return true;
    }
  }
  sshLog()->info("Key " + keyPathText(key) + " is not in ssh-agent");
  co_return false;
}

rt::Task<SshAddResult> CliSshAgentInterface::addToAgent(SshAddContext& context, fs::path key) {
  const std::string keyText = keyPathText(key);
  const std::vector<std::string> command{"ssh-add", "-vv", keyText};
  auto child = startProcess(ProcessDescription{command, environmentWith(context.environment), false});
  auto errorStream = std::make_shared<InputStreamRepeatableFlow>(scope_, "ssh-add pid " + std::to_string(child->pid()),
                                                                  child->takeErrorOutput());
  auto listeners = sshListeners_;
  auto collector = [errorStream, listeners, &context]() -> rt::Task<std::string> {
    auto text = std::make_shared<std::string>();
    auto lines = errorStream->stringFlow().flow().Map([text](std::string line) {
      *text += line + "\n";
      return line;
    });
    co_await SshEventParser::toEventFlow(lines).Collect([&](SshEvent event) -> rt::Task<void> {
      if (!std::holds_alternative<ssh_event::AskpassRequested>(event)) co_return;
      for (const auto& listener : listeners) co_await listener->onSshAddAskpassRequest(context);
    });
    co_return *text;
  };
  auto errorOutput = scope_.Async(collector);
  const int out = child->takeOutput();
  const int32_t exitCode = co_await child->awaitExit();
  if (exitCode == 0) {
    if (out >= 0) ::close(out);
    // The collector calls the listeners with this run's context, so it ends before the context does.
    try {
      co_await errorOutput.Await();
    } catch (const rt::CancellationException&) {
      throw;
    } catch (...) {
    }
    sshLog()->info("Successfully added identity key to agent");
    co_return ssh_add_result::Success{};
  }
  std::string outText, errText;
  try {
    outText = co_await readAllText(out);
  } catch (const rt::CancellationException&) {
    throw;
  } catch (...) {
    outText = "(no data: " + failureText(std::current_exception()) + ")";
  }
  try {
    errText = co_await errorOutput.Await();
  } catch (const rt::CancellationException&) {
    throw;
  } catch (...) {
    errText = "(no data: " + failureText(std::current_exception()) + ")";
  }
  logProcessError("Failed to add key " + keyText + " to ssh-agent", command, exitCode, outText, errText);
  co_return ssh_add_result::Failure{exitCode, errText};
}

std::shared_ptr<SshAgentInterface> SshAgentInterfaceFactoryImpl::create(Environment initialEnvironment,
                                                                        SshListeners sshListeners, rt::Scope scope) {
  return std::make_shared<CliSshAgentInterface>(std::move(initialEnvironment), std::move(sshListeners), std::move(scope));
}

rt::Task<std::vector<std::string>> SshAddService::addKeysToAgent(std::vector<std::string> keys) {
  std::vector<fs::path> paths;
  for (const auto& key : keys) paths.push_back(quill::util::PathOfUtf8(key));
  std::vector<std::string> notAdded;
  for (size_t i = 0; i < keys.size(); ++i) {
    const bool inAgent = co_await agentInterface_->isInAgent(paths[i]);
    if (inAgent) continue;
    const bool added = co_await addKeyToAgent(keys[i], paths[i]);
    if (!added) notAdded.push_back(keys[i]);
  }
  co_return notAdded;
}

rt::Task<bool> SshAddService::addKeyToAgent(const std::string& key, const fs::path& path) {
  SshAddContext context;
  context.sessionId = randomUuid();
  context.keyPath = key;
  context.environment = {{"SATCHEL_ASKPASS_SESSION_ID", context.sessionId}};
  std::optional<SshAddResult> result;
  std::exception_ptr failure;
  try {
    for (const auto& listener : sshListeners_) co_await listener->beforeSshAdd(context);
    if (!context.proceed) {
      result = ssh_add_result::CancelledByUser{};
    } else {
      result = co_await agentInterface_->addToAgent(context, path);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    std::string message = failureText(failure);
    if (message.empty()) message = "Unknown error";
    const SshAddResult failed = ssh_add_result::Failure{-1, message};
    auto report = [&]() -> rt::Task<void> {
      for (const auto& listener : sshListeners_) co_await listener->afterSshAdd(context, failed);
    };
    co_await rt::WithContext(rt::NonCancellable(), report);
    std::rethrow_exception(failure);
  }
  for (const auto& listener : sshListeners_) co_await listener->afterSshAdd(context, *result);
  co_return std::holds_alternative<ssh_add_result::Success>(*result);
}

std::optional<app::ssh::ssh_error::SshAgentConflict> SshAgentConflictDetectorImpl::detectConflict(
    const std::vector<std::string>& dumpedConfig, const ConnectionInfo& connectionInfo) const {
  if (!connectionInfo.shouldUseSystemSshAgent) return std::nullopt;
  const auto identityAgent = SshConfigParser(dumpedConfig).getIdentityAgent();
  const auto sshAuthSock = provider_->sshAuthSock();
  if (!identityAgent || !sshAuthSock || *identityAgent == *sshAuthSock) return std::nullopt;
  const std::string target =
      connectionInfo.userName ? *connectionInfo.userName + "@" + connectionInfo.host : connectionInfo.host;
  sshLog()->warn("Detected a conflict in ssh-agent configuration for '" + target + "'\nSSH uses IdentityAgent at path: '" +
              *identityAgent + "'\nSSH_AUTH_SOCK is set to: '" + *sshAuthSock + "'\nWill set SSH_AUTH_SOCK to IdentityAgent path");
  return app::ssh::ssh_error::SshAgentConflict{*identityAgent, *sshAuthSock};
}

SshKeyResolverImpl::SshKeyResolverImpl(std::shared_ptr<SshAgentInterfaceFactory> agentFactory,
                                       std::shared_ptr<SshCommandBuilder> commandBuilder, rt::Scope scope,
                                       std::shared_ptr<SshAuthSockProvider> sshAuthSockProvider,
                                       std::shared_ptr<SshKeyAccessProbe> keyAccessProbe)
    : agentFactory_(std::move(agentFactory)),
      commandBuilder_(std::move(commandBuilder)),
      scope_(std::move(scope)),
      sshAuthSockProvider_(std::move(sshAuthSockProvider)),
      keyAccessProbe_(std::move(keyAccessProbe)) {}

std::optional<std::string> SshKeyResolverImpl::getAgentSockPath(const ConnectionInfo& info,
                                                                const std::optional<std::string>& identityAgent) const {
  if (auto found = info.environment.find("SSH_AUTH_SOCK"); found != info.environment.end()) return found->second;
  if (identityAgent) return identityAgent;
  return sshAuthSockProvider_->sshAuthSock();
}

rt::Task<ResolvedKeys> SshKeyResolverImpl::resolveKeys(std::vector<std::string> identityFiles, ConnectionInfo info,
                                                       bool useSystemAgent, std::optional<std::string> identityAgent,
                                                       SshListeners sshListeners) {
  std::vector<std::string> existing;
  for (const auto& file : identityFiles) {
    std::error_code error;
    if (!fs::exists(quill::util::PathOfUtf8(file), error)) {
      sshLog()->warn("Key at path '" + file + "' doesn't exist and will be ignored");
      continue;
    }
    if (std::find(existing.begin(), existing.end(), file) == existing.end()) existing.push_back(file);
  }
  std::vector<std::string> accessible, denied;
  for (const auto& key : existing) {
    (keyAccessProbe_->isDeniedByPrivacyProtection(quill::util::PathOfUtf8(key)) ? denied : accessible).push_back(key);
  }
  for (const auto& key : denied) {
    sshLog()->warn("The OS privacy protection denies the read of the key at path '" + key + "'. The key will be ignored");
  }
  const auto agentSock = getAgentSockPath(info, identityAgent);
  if (!useSystemAgent || !agentSock) {
    sshLog()->info("SSH agent not used - all keys will be passed explicitly");
    co_return ResolvedKeys{accessible, accessible, {}, denied};
  }
  ResolvedKeys resolved = co_await addKeysToAgent(accessible, info, *agentSock, sshListeners);
  resolved.unreadableKeys = denied;
  co_return resolved;
}

rt::Task<ResolvedKeys> SshKeyResolverImpl::addKeysToAgent(std::vector<std::string> keys, const ConnectionInfo& info,
                                                          const std::string& agentSock, const SshListeners& sshListeners) {
  const Environment env = commandBuilder_->buildEnvironment(info, {{"SSH_AUTH_SOCK", agentSock}});
  SshAddService service(agentFactory_->create(env, sshListeners, scope_), sshListeners);
  const std::vector<std::string> forCommandLine = co_await service.addKeysToAgent(keys);
  std::vector<std::string> added;
  for (const auto& key : keys) {
    if (std::find(forCommandLine.begin(), forCommandLine.end(), key) == forCommandLine.end()) added.push_back(key);
  }
  sshLog()->info("Keys added to agent: " + std::to_string(added.size()) + ", keys for CLI: " +
              std::to_string(forCommandLine.size()));
  co_return ResolvedKeys{keys, forCommandLine, added, {}};
}

}  // namespace app::daemon::openssh::impl
