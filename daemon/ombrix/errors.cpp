#include "daemon/ombrix/errors.h"

#include "applib/logger/failure_text.h"
#include "daemon/ombrix/visit.h"

#include <cctype>

namespace app::daemon::ombrix::errors {

namespace se = app::ssh::ssh_error;
using Type = OmbrixDeployErrorType;

namespace {

constexpr std::array<std::string_view, 26> kNames = {
    "UPLOAD_ERROR",      "DOWNLOAD_ERROR",          "NO_DISK_SPACE",        "LAUNCH_ERROR",
    "SELF_CHECK_ERROR",  "UNSUPPORTED_OS_ERROR",    "TAR_MISSING",          "UNTAR_ERROR",
    "DEPLOY_TIMEOUT",    "POWERSHELL_CORE_NOT_SUPPORTED", "INVALID_LOCAL_SNAPSHOT", "LOCAL_PATH_NOT_SPECIFIED",
    "LOCAL_BINARY_NOT_FOUND", "SSH_GENERIC_ERROR",  "HOST_UNREACHABLE",     "UNRESOLVED_HOSTNAME",
    "CONNECTION_TIMEOUT", "CONNECTION_REFUSED",     "AUTHENTICATION_ERROR", "TOO_WIDE_PERMISSIONS",
    "INACCESSIBLE_FILE", "HOST_KEY_VERIFICATION_FAILED", "SSH_AGENT_CONFLICT", "FORWARDING_PROHIBITED",
    "MULTIPLE_SSH_ERRORS", "UNEXPECTED_ERROR"};

bool isBlank(const std::string& text) {
  for (unsigned char c : text) {
    if (!std::isspace(c)) return false;
  }
  return true;
}


}  // namespace

const std::array<OmbrixDeployErrorType, 26>& OmbrixDeployErrorTypes::values() {
  static const std::array<OmbrixDeployErrorType, 26> all = [] {
    std::array<OmbrixDeployErrorType, 26> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<OmbrixDeployErrorType>(i);
    return out;
  }();
  return all;
}

std::string_view OmbrixDeployErrorTypes::name(OmbrixDeployErrorType type) { return kNames.at(static_cast<size_t>(type)); }

std::string OmbrixDeployErrorTypes::wireName(OmbrixDeployErrorType type) {
  std::string out(name(type));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string DeployErrorFuncs::shortTypeName(const std::exception_ptr& failure) {
  std::string full = app::logger::failureTypeName(failure);
  if (full.empty()) return "unknown";
  // Template arguments may hold "::" too; only the outer name's qualification is dropped.
  const size_t angle = full.find('<');
  const size_t cut = full.rfind("::", angle == std::string::npos ? std::string::npos : angle);
  return cut == std::string::npos ? full : full.substr(cut + 2);
}

std::string DeployErrorFuncs::toDiagnosticSuffix(const std::exception_ptr& cause) {
  if (!cause) return "";
  const std::string name = shortTypeName(cause);
  const auto message = app::logger::failureMessage(cause);
  if (!message || isBlank(*message)) return " (" + name + ")";
  return " (" + name + ": " + *message + ")";
}

UploadError::UploadError(std::exception_ptr cause)
    : FixedTypeDeployError("Can't upload Ombrix" + DeployErrorFuncs::toDiagnosticSuffix(cause), cause) {}

LaunchError::LaunchError(const std::string& programName, std::exception_ptr cause)
    : FixedTypeDeployError("Can't launch " + programName + DeployErrorFuncs::toDiagnosticSuffix(cause), cause) {}

LocalBinaryNotFound::LocalBinaryNotFound(const std::filesystem::path& path, app::os::CpuArch arch, app::os::Os os)
    : FixedTypeDeployError("Local binary not found for architecture '" + std::string(app::os::name(arch)) + "' and OS '" +
                           std::string(app::os::name(os)) + "' at path '" + path.string() + "'") {}

SshValidationError::SshValidationError(app::ssh::SshError error)
    : DeployError(SshDeployErrorMapperFuncs::toOmbrixDeployErrorMessage(error)),
      error_(std::move(error)),
      type_(SshDeployErrorMapperFuncs::toOmbrixDeployErrorType(error_)) {}

namespace {
std::vector<app::ssh::SshError> atLeastTwo(std::vector<app::ssh::SshError> errors) {
  if (errors.size() < 2) throw quill::util::IllegalArgumentException("At least two SSH errors are required for a composite error");
  return errors;
}
std::string joinedMessages(const std::vector<app::ssh::SshError>& errors) {
  std::string out;
  for (const auto& error : errors) {
    if (!out.empty()) out += "; ";
    out += SshDeployErrorMapperFuncs::toOmbrixDeployErrorMessage(error);
  }
  return out;
}
std::string unexpectedMessage(const std::exception_ptr& cause) {
  if (!cause) throw quill::util::IllegalArgumentException("cause");
  const auto message = app::logger::failureMessage(cause);
  return "Unexpected Ombrix deployment error: " + (message ? *message : DeployErrorFuncs::shortTypeName(cause));
}
}  // namespace

CompositeSshValidationError::CompositeSshValidationError(std::vector<app::ssh::SshError> errors)
    : FixedTypeDeployError(joinedMessages(atLeastTwo(errors))), errors_(std::move(errors)) {}

Unexpected::Unexpected(std::exception_ptr cause) : FixedTypeDeployError(unexpectedMessage(cause), cause) {}

std::optional<std::exception_ptr> SshDeployErrorMapperFuncs::toDeployError(const std::vector<app::ssh::SshError>& errors) {
  auto normalized = app::ssh::normalizeForValidation(errors);
  if (normalized.empty()) return std::nullopt;
  if (normalized.size() == 1) return std::make_exception_ptr(SshValidationError(normalized.front()));
  return std::make_exception_ptr(CompositeSshValidationError(std::move(normalized)));
}

OmbrixDeployErrorType SshDeployErrorMapperFuncs::toOmbrixDeployErrorType(const app::ssh::SshError& error) {
  return std::visit(Overloaded{
                        [](const se::HostUnreachable&) { return Type::HOST_UNREACHABLE; },
                        [](const se::NoRouteToHost&) { return Type::HOST_UNREACHABLE; },
                        [](const se::UnresolvedHostname&) { return Type::UNRESOLVED_HOSTNAME; },
                        [](const se::ConnectionTimeout&) { return Type::CONNECTION_TIMEOUT; },
                        [](const se::ConnectionRefused&) { return Type::CONNECTION_REFUSED; },
                        [](const se::AuthenticationError&) { return Type::AUTHENTICATION_ERROR; },
                        [](const se::TooWidePermissions&) { return Type::TOO_WIDE_PERMISSIONS; },
                        [](const se::KeyPermissionDenied&) { return Type::AUTHENTICATION_ERROR; },
                        [](const se::InaccessibleFile&) { return Type::INACCESSIBLE_FILE; },
                        [](const se::HostKeyVerificationFailed&) { return Type::HOST_KEY_VERIFICATION_FAILED; },
                        [](const se::SshAgentConflict&) { return Type::SSH_AGENT_CONFLICT; },
                        [](const se::ForwardingProhibited&) { return Type::FORWARDING_PROHIBITED; },
                        [](const se::ProxyCommandFailed&) { return Type::CONNECTION_REFUSED; },
                    },
                    error);
}

std::string SshDeployErrorMapperFuncs::toOmbrixDeployErrorMessage(const app::ssh::SshError& error) {
  return std::visit(
      Overloaded{
          [](const se::HostUnreachable&) -> std::string { return "Failed to initialize access to the remote host"; },
          [](const se::NoRouteToHost&) -> std::string { return "No route to host"; },
          [](const se::UnresolvedHostname& e) -> std::string {
            return "The hostname '" + e.hostname + "' could not be resolved: " + e.reason;
          },
          [](const se::ConnectionTimeout&) -> std::string { return "Connection timeout"; },
          [](const se::ConnectionRefused&) -> std::string { return "Connection refused"; },
          [](const se::AuthenticationError&) -> std::string { return "Failed to authenticate to remote host"; },
          [](const se::TooWidePermissions& e) -> std::string {
            return "The public key '" + e.keyPath + "' is ignored because permissions are too open";
          },
          [](const se::KeyPermissionDenied& e) -> std::string {
            return "The OS privacy protection denies the read of the private key '" + e.keyPath + "'";
          },
          [](const se::InaccessibleFile& e) -> std::string {
            return "Inaccessible " + e.type + " file at " + e.path + ": " + e.reason;
          },
          [](const se::HostKeyVerificationFailed& e) -> std::string {
            return "Host key verification failed for host '" + e.host + "'";
          },
          [](const se::SshAgentConflict& e) -> std::string {
            return "Detected a conflict in ssh-agent configuration: IdentityAgent=" + e.identityAgentPath +
                   ", SSH_AUTH_SOCK=" + e.sshAuthSock;
          },
          [](const se::ForwardingProhibited&) -> std::string {
            return "The TCP port forwarding is administratively prohibited on SSH server";
          },
          [](const se::ProxyCommandFailed& e) -> std::string {
            std::string out = "The SSH proxy command failed: ";
            for (size_t i = 0; i < e.output.size(); ++i) out += (i ? " " : "") + e.output[i];
            return out;
          },
      },
      error);
}

const DeployError* asDeployError(const std::exception_ptr& failure) {
  if (!failure) return nullptr;
  try {
    std::rethrow_exception(failure);
  } catch (const DeployError& error) {
    return &error;
  } catch (...) {  // only asks for the kind; the caller keeps the failure itself
    return nullptr;
  }
}

}  // namespace app::daemon::ombrix::errors
