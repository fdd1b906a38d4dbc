#pragma once
// The failures of a remote agent deployment: one closed family of kinds under DeployError, each with
// its error type (whose lower-case wire name clients receive) and a fixed message, and the mapping of
// the SSH client's failures onto them.

#include "applib/os/os.h"
#include "daemon/openssh/ssh_error.h"
#include "kernel/base/errors.h"

#include <array>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::daemon::ombrix::errors {

enum class OmbrixDeployErrorType {
  UPLOAD_ERROR,
  DOWNLOAD_ERROR,
  NO_DISK_SPACE,
  LAUNCH_ERROR,
  SELF_CHECK_ERROR,
  UNSUPPORTED_OS_ERROR,
  TAR_MISSING,
  UNTAR_ERROR,
  DEPLOY_TIMEOUT,
  POWERSHELL_CORE_NOT_SUPPORTED,
  INVALID_LOCAL_SNAPSHOT,
  LOCAL_PATH_NOT_SPECIFIED,
  LOCAL_BINARY_NOT_FOUND,
  SSH_GENERIC_ERROR,
  HOST_UNREACHABLE,
  UNRESOLVED_HOSTNAME,
  CONNECTION_TIMEOUT,
  CONNECTION_REFUSED,
  AUTHENTICATION_ERROR,
  TOO_WIDE_PERMISSIONS,
  INACCESSIBLE_FILE,
  HOST_KEY_VERIFICATION_FAILED,
  SSH_AGENT_CONFLICT,
  FORWARDING_PROHIBITED,
  MULTIPLE_SSH_ERRORS,
  UNEXPECTED_ERROR,
};

struct OmbrixDeployErrorTypes {
  // The 26 constants in ordinal order.
  static const std::array<OmbrixDeployErrorType, 26>& values();
  static std::string_view name(OmbrixDeployErrorType type);  // "UPLOAD_ERROR"
  static std::string wireName(OmbrixDeployErrorType type);   // "upload_error"
};


class DeployError : public quill::util::Error {
 public:
  virtual OmbrixDeployErrorType type() const = 0;
  // Never absent.
  std::string text() const { return message().value_or(""); }

 protected:
  explicit DeployError(std::string message, std::exception_ptr cause = nullptr) : Error(std::move(message), std::move(cause)) {}
};

// A kind whose type never changes.
template <OmbrixDeployErrorType T>
class FixedTypeDeployError : public DeployError {
 public:
  OmbrixDeployErrorType type() const override { return T; }

 protected:
  using DeployError::DeployError;
};

class UploadError final : public FixedTypeDeployError<OmbrixDeployErrorType::UPLOAD_ERROR> {
 public:
  explicit UploadError(std::exception_ptr cause);
};

class DownloadError : public FixedTypeDeployError<OmbrixDeployErrorType::DOWNLOAD_ERROR> {
 public:
  DownloadError() : FixedTypeDeployError("Failed to download Ombrix on the remote host") {}

 protected:
  explicit DownloadError(std::string message) : FixedTypeDeployError(std::move(message)) {}
};

class InvalidInlineDownloadSetup final : public DownloadError {
 public:
  explicit InvalidInlineDownloadSetup(const std::string& details) : DownloadError("Invalid inline Ombrix download setup: " + details) {}
};

class UnsuccessfulInlineDownloadStatus final : public DownloadError {
 public:
  explicit UnsuccessfulInlineDownloadStatus(int status)
      : DownloadError("Failed to download Ombrix archive inline: HTTP status " + std::to_string(status)) {}
};

class ShaVerificationFailed final : public DownloadError {
 public:
  ShaVerificationFailed(const std::string& expected, const std::string& actual)
      : DownloadError("Failed to verify downloaded Ombrix archive SHA1 (expected " + expected + ", got " + actual + ")") {}
};

#define OMBRIX_FIXED_DEPLOY_ERROR(Name, Type, Text)                      \
  class Name final : public FixedTypeDeployError<OmbrixDeployErrorType::Type> { \
   public:                                                               \
    Name() : FixedTypeDeployError(Text) {}                               \
  }

OMBRIX_FIXED_DEPLOY_ERROR(NoDiskSpace, NO_DISK_SPACE, "Not enough free disk space to download Ombrix");
OMBRIX_FIXED_DEPLOY_ERROR(SelfCheckError, SELF_CHECK_ERROR, "Ombrix failed self-check after downloading");
OMBRIX_FIXED_DEPLOY_ERROR(UnsupportedOSError, UNSUPPORTED_OS_ERROR, "Unsupported OS");
OMBRIX_FIXED_DEPLOY_ERROR(TarMissing, TAR_MISSING, "'tar' command is missing");
OMBRIX_FIXED_DEPLOY_ERROR(UntarError, UNTAR_ERROR, "Failed to extract distribution archive");
OMBRIX_FIXED_DEPLOY_ERROR(PowershellCoreNotSupported, POWERSHELL_CORE_NOT_SUPPORTED, "Unsupported login shell");
OMBRIX_FIXED_DEPLOY_ERROR(LocalPathNotSpecified, LOCAL_PATH_NOT_SPECIFIED,
                          "Requested local snapshot, but the root for build artifacts is not specified");
#undef OMBRIX_FIXED_DEPLOY_ERROR

class LaunchError final : public FixedTypeDeployError<OmbrixDeployErrorType::LAUNCH_ERROR> {
 public:
  LaunchError(const std::string& programName, std::exception_ptr cause);
};

class InvalidLocalSnapshot final : public FixedTypeDeployError<OmbrixDeployErrorType::INVALID_LOCAL_SNAPSHOT> {
 public:
  explicit InvalidLocalSnapshot(const std::string& uname) : FixedTypeDeployError("Invalid local snapshot for " + uname) {}
};

class LocalBinaryNotFound final : public FixedTypeDeployError<OmbrixDeployErrorType::LOCAL_BINARY_NOT_FOUND> {
 public:
  LocalBinaryNotFound(const std::filesystem::path& path, app::os::CpuArch arch, app::os::Os os);
};

class SshDeployFailed final : public FixedTypeDeployError<OmbrixDeployErrorType::SSH_GENERIC_ERROR> {
 public:
  explicit SshDeployFailed(const std::string& details) : FixedTypeDeployError("Failed to deploy Ombrix to remote machine: " + details) {}
};

class SshValidationError final : public DeployError {
 public:
  explicit SshValidationError(app::ssh::SshError error);
  OmbrixDeployErrorType type() const override { return type_; }
  const app::ssh::SshError& error() const { return error_; }

 private:
  app::ssh::SshError error_;
  OmbrixDeployErrorType type_;
};

class CompositeSshValidationError final : public FixedTypeDeployError<OmbrixDeployErrorType::MULTIPLE_SSH_ERRORS> {
 public:
  // IllegalArgumentException for fewer than two errors.
  explicit CompositeSshValidationError(std::vector<app::ssh::SshError> errors);
  const std::vector<app::ssh::SshError>& errors() const { return errors_; }

 private:
  std::vector<app::ssh::SshError> errors_;
};

class Unexpected final : public FixedTypeDeployError<OmbrixDeployErrorType::UNEXPECTED_ERROR> {
 public:
  // `cause` is required.
  explicit Unexpected(std::exception_ptr cause);
};

struct DeployErrorFuncs {
  // "" without a cause; " (Name)" for a blank message; " (Name: message)" otherwise.
  static std::string toDiagnosticSuffix(const std::exception_ptr& cause);
  // The type's name without its namespace; "unknown" when it has none.
  static std::string shortTypeName(const std::exception_ptr& failure);
};

struct SshDeployErrorMapperFuncs {
  static std::optional<std::exception_ptr> toDeployError(const std::vector<app::ssh::SshError>& errors);
  static OmbrixDeployErrorType toOmbrixDeployErrorType(const app::ssh::SshError& error);
  static std::string toOmbrixDeployErrorMessage(const app::ssh::SshError& error);
};

// The DeployError inside `failure`, or none.
const DeployError* asDeployError(const std::exception_ptr& failure);

}  // namespace app::daemon::ombrix::errors
