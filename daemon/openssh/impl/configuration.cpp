#include "daemon/openssh/impl/configuration.h"

#include "daemon/openssh/impl/ssh_log.h"
#include "daemon/openssh/impl/config_parser.h"
#include "daemon/openssh/impl/process_io.h"
#include "kernel/runtime/scope.h"

#include <sstream>

namespace app::daemon::openssh::impl {

namespace rt = quill::runtime;

namespace {

std::string joinLines(const std::vector<std::string>& lines) { return joinWords(lines, "\n"); }
}  // namespace

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

rt::Task<std::vector<std::string>> SshConfigDumperImpl::dumpConfig(std::string sshExecutable, ConnectionInfo info) {
  const std::vector<std::string> command =
      commandBuilder_->buildConfigDumpCommand(sshExecutable, info, info.privateKeyPaths.value_or(std::vector<std::string>{}));
  const Environment env = commandBuilder_->buildEnvironment(info, {});
  auto child = startProcess(ProcessDescription{command, env, false});
  child->closeInput();
  auto collect = [child]() -> rt::Task<CollectedOutput> { co_return co_await collectOutput(child); };
  CollectedOutput result;
  try {
    result = co_await rt::WithTimeout(limit_, collect);
  } catch (const rt::TimeoutCancellationException&) {
    child->terminate(true);
    throw;
  }
  const auto output = splitLines(result.output);
  if (result.exitCode == 0) co_return output;
  const std::string commandText = joinWords(command);
  const std::string target = info.userName ? *info.userName + "@" + info.host : info.host;
  const std::string message = "SSH configuration dump for '" + target + "' failed with exit code " +
                              std::to_string(result.exitCode) + "\nCommand: " + commandText + "\nError output:\n" +
                              joinLines(splitLines(result.errorOutput)) + "\nOutput:\n" + joinLines(output);
  sshLog()->warn(message);
  throw SshConfigDumpException(message);
}

rt::Task<ValidatedSshConfig> ValidatedSshConfig::create(std::optional<std::string> sshExecutable, ConnectionInfo info,
                                                        std::shared_ptr<SshExecutableValidator> validator,
                                                        std::shared_ptr<SshConfigDumper> configDumper,
                                                        std::shared_ptr<SshKeyResolver> keyResolver,
                                                        std::shared_ptr<SshAgentConflictDetector> conflictDetector,
                                                        SshListeners sshListeners) {
  if (!sshExecutable) throw SshExecutableMissingException("Failed to find OpenSSH client executable");
  const SshValidationResult validation = validator->validate(*sshExecutable);
  if (const auto* failure = std::get_if<validation_result::Failure>(&validation)) {
    throw SshExecutableException(*sshExecutable, failure->problem);
  }
  const std::vector<std::string> dump = co_await configDumper->dumpConfig(*sshExecutable, info);
  const SshConfigParser parser(dump);
  const auto identityFiles = parser.getIdentityFiles();
  const auto identityAgent = parser.getIdentityAgent();
  const auto connectTimeout = parser.getConnectTimeout();
  ConnectionInfo effective = info;
  if (connectTimeout) effective.connectionTimeoutMillis.reset();
  auto conflict = conflictDetector->detectConflict(dump, info);
  ResolvedKeys keys = co_await keyResolver->resolveKeys(identityFiles, info, info.shouldUseSystemSshAgent, identityAgent,
                                                        sshListeners);
  co_return ValidatedSshConfig{*sshExecutable, std::move(effective), std::move(keys), std::move(conflict)};
}

}  // namespace app::daemon::openssh::impl
