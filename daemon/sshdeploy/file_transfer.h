#pragma once
// Remote commands for SSH hosts: quoting of values and paths for a POSIX shell or PowerShell, a
// PowerShell script as an encoded powershell.exe call, the command that writes its input into a file,
// running one command to its end with bounded captures, and uploading a local file.

#include "applib/logger/logger.h"
#include "daemon/sshdeploy/connection.h"
#include "daemon/sshdeploy/line_protocol.h"
#include "kernel/runtime/flow.h"
#include "kernel/runtime/state.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app::daemon::ssh::deploy {

// The two captures of a finished remote command.
struct SshCommandResult {
  CapturedSshOutput standardOutput;
  CapturedSshOutput standardError;
  bool operator==(const SshCommandResult&) const = default;
};
std::string toString(const SshCommandResult& result);
int32_t hashOf(const SshCommandResult& result);

struct FileTransferFuncs {
  static constexpr size_t kCaptureLimit = 65536;  // UTF-16 code units per stream
  static constexpr int64_t kProgressStep = 256000;
  static constexpr std::chrono::seconds kDefaultUploadTimeout{300};

  static std::string shellString(const std::string& value);
  static std::string powershellString(const std::string& value);
  static std::vector<std::string> powershellCommand(const std::string& script);
  static std::vector<std::string> fileUploadCommand(const std::string& path, bool isWindows);

  using StdinWriter = std::function<void(SshProcess&)>;
  // Runs a started process to its end; a non-zero exit fails with IllegalStateException carrying both
  // captures. The process is closed (forcibly) on every way out.
  static Task<SshCommandResult> runSshCommand(std::shared_ptr<SshProcess> process, std::string errorMessage,
                                              std::optional<StdinWriter> stdinWriter = std::nullopt);
  static Task<CapturedSshOutput> captureOutput(quill::runtime::Flow<std::string> lines);
  static Task<void> uploadFile(std::filesystem::path localPath, std::string remotePath, quill::runtime::StateVar<float> progress,
                               std::shared_ptr<SshConnection> connection, bool isWindows,
                               std::shared_ptr<app::logger::Logger> logger,
                               std::chrono::milliseconds timeout = kDefaultUploadTimeout);
};

}  // namespace app::daemon::ssh::deploy
