#include "daemon/endpoints/ssh/conversions.h"

namespace app::daemon::endpoints::ssh {

namespace os = app::daemon::openssh;
namespace se = app::ssh::ssh_error;
namespace we = ws::ssh_error;

os::ConnectionInfo ModelConversionsFuncs::toDomain(const model::ConnectionInfo& info) {
  os::ConnectionInfo out;
  out.host = info.host;
  out.userName = info.userName;
  out.port = info.port;
  out.privateKeyPaths = info.privateKeyPaths;
  out.sshConfigPath = info.sshConfigPath;
  out.shouldUseSystemConfiguration = info.shouldUseSystemConfiguration.value_or(true);
  out.shouldUseSystemSshAgent = info.shouldUseSystemSshAgent.value_or(true);
  out.shouldAskForPassword = info.shouldAskForPassword.value_or(true);
  out.sshExecutablePath = info.sshExecutablePath;
  out.askpassExecutablePath = info.askpassExecutablePath;
  out.environment = os::EnvironmentVariables(info.environment.begin(), info.environment.end());
  out.connectionTimeoutMillis = info.connectionTimeoutMillis;
  return out;
}

model::SshError ModelConversionsFuncs::toApi(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const os::SshConfigDumpException& e) {
    return model::SshConfigDumpError{e.what()};
  } catch (const os::SshDynamicPortForwardingException& e) {
    return model::SshDynamicPortForwardingError{e.what(), model::PortRange{e.portRange.from(), e.portRange.to()}};
  } catch (const os::SshExecutableException& e) {
    return model::SshExecutableError{e.what(), e.path};
  } catch (const os::SshExecutableMissingException& e) {
    return model::SshExecutableMissingError{e.what()};
  } catch (const std::exception& e) {
    return model::GenericSshError{e.what()};
  } catch (...) {
    return model::GenericSshError{""};
  }
}

ws::PromptRequest ModelConversionsFuncs::toApi(const os::SshPrompt& prompt, const std::string& promptId) {
  namespace pr = ws::prompt_request;
  return std::visit(
      [&](const auto& p) -> ws::PromptRequest {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, os::ssh_prompt::Password>) {
          return pr::PasswordPrompt{promptId, p.originalPrompt, p.host};
        } else if constexpr (std::is_same_v<P, os::ssh_prompt::Passphrase>) {
          return pr::PassphrasePrompt{promptId, p.privateKeyPath, p.originalPrompt};
        } else if constexpr (std::is_same_v<P, os::ssh_prompt::Fingerprint>) {
          return pr::FingerprintPrompt{promptId, p.originalPrompt, p.host, p.fingerprint};
        } else {
          return pr::GenericPrompt{promptId, p.originalPrompt};
        }
      },
      prompt);
}

ws::SshError ModelConversionsFuncs::toApi(const app::ssh::SshError& error) {
  return std::visit(
      [](const auto& e) -> ws::SshError {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, se::HostUnreachable> || std::is_same_v<E, se::NoRouteToHost>) {
          return we::HostUnreachable{};
        } else if constexpr (std::is_same_v<E, se::UnresolvedHostname>) {
          return we::UnresolvedHostname{e.hostname, e.reason};
        } else if constexpr (std::is_same_v<E, se::ConnectionTimeout>) {
          return we::ConnectionTimeout{};
        } else if constexpr (std::is_same_v<E, se::ConnectionRefused> || std::is_same_v<E, se::ProxyCommandFailed>) {
          return we::ConnectionRefused{};
        } else if constexpr (std::is_same_v<E, se::AuthenticationError>) {
          return we::AuthenticationError{};
        } else if constexpr (std::is_same_v<E, se::TooWidePermissions>) {
          return we::TooWidePermissions{e.keyPath};
        } else if constexpr (std::is_same_v<E, se::InaccessibleFile>) {
          return we::InaccessibleFile{e.type, e.path, e.reason, false};
        } else if constexpr (std::is_same_v<E, se::KeyPermissionDenied>) {
          return we::InaccessibleFile{"key", e.keyPath, "Operation not permitted", true};
        } else if constexpr (std::is_same_v<E, se::HostKeyVerificationFailed>) {
          return we::HostKeyVerificationFailed{e.host};
        } else if constexpr (std::is_same_v<E, se::SshAgentConflict>) {
          return we::SshAgentConflict{e.identityAgentPath, e.sshAuthSock};
        } else {
          static_assert(std::is_same_v<E, se::ForwardingProhibited>);
          return we::ForwardingProhibited{};
        }
      },
      error);
}

std::optional<os::AuthAnswer> ModelConversionsFuncs::toDomainAuth(const ws::PromptAnswer& answer) {
  const auto* auth = std::get_if<ws::prompt_answer::AuthAnswer>(&answer);
  if (!auth) return std::nullopt;
  if (auth->action == "answer") return os::AuthAnswer(os::auth_answer::Answer{auth->value.value_or("")});
  if (auth->action == "skip") return os::AuthAnswer(os::auth_answer::Skip{});
  return os::AuthAnswer(os::auth_answer::Cancel{});
}

std::optional<os::FingerprintAnswer> ModelConversionsFuncs::toDomainFingerprint(const ws::PromptAnswer& answer) {
  const auto* fingerprint = std::get_if<ws::prompt_answer::FingerprintAnswer>(&answer);
  if (!fingerprint) return std::nullopt;
  return fingerprint->answer ? os::FingerprintAnswer::YES : os::FingerprintAnswer::NO;
}

}  // namespace app::daemon::endpoints::ssh
