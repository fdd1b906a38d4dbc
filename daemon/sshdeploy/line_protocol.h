#pragma once
// The marker lines that a deploy script and the daemon exchange over the remote shell, the cleaning of
// lines that passed through a terminal, and the tests on the `ssh` client's diagnostic lines.

#include "applib/logger/logger.h"
#include "kernel/base/record.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace app::daemon::ssh::deploy {

// What a deployer knows about the remote operating system.
enum class DeploymentTarget { Windows, NotWindows, Auto };
QUILL_RECORD_ENUM(DeploymentTarget, Windows, NotWindows, Auto)

// A deploy script's request for one file.
struct DownloadFileRequest {
  std::string url;
  std::string remotePath;
  bool operator==(const DownloadFileRequest&) const = default;
};
QUILL_RECORD(DownloadFileRequest, url, remotePath)
std::string toString(const DownloadFileRequest& request);

// The bounded capture of one output stream of a remote command.
struct CapturedSshOutput {
  std::string text;
  bool truncated = false;
  bool operator==(const CapturedSshOutput&) const = default;
};
QUILL_RECORD(CapturedSshOutput, text, truncated)
// The text, followed by "\n[Output truncated]" when part of the stream was dropped.
std::string toString(const CapturedSshOutput& output);
int32_t hashOf(const CapturedSshOutput& output);

// Changes a line before it is logged, so that secrets in a deployer's own lines stay out of the logs.
using LogLineMask = std::function<std::string(const std::string&)>;
// A mask that replaces whatever follows `prefix` on a line that begins with it by "<hidden>".
LogLineMask hidePayloadAfter(std::string prefix);
// Applies several masks in order.
LogLineMask combineMasks(std::vector<LogLineMask> masks);

struct SshDeployLineProtocol {
  static bool isInDeployBootstrapState(const std::string& line);
  static bool isEndDeployScriptLine(const std::string& line);
  static std::optional<std::string> extractDeployError(const std::string& line);
  static std::optional<int32_t> parseDeployExitCode(const std::string& line, app::logger::Logger& logger);
  static std::optional<int64_t> parseDeployMainInstancePid(const std::string& line, app::logger::Logger& logger);
  // Fails with IndexOutOfBoundsException for a request without ":::".
  static std::optional<DownloadFileRequest> parseDeployDownloadFileRequest(const std::string& line);
  // The first JSON object after `prefix`, written compactly; none (and a debug entry, its line masked)
  // when the payload is missing, blank or not an object; a malformed object raises the JSON reader's
  // failure.
  static std::optional<std::string> extractJsonPayload(const std::string& line, const std::string& prefix,
                                                       const LogLineMask& mask = {});
  static std::string takeFirstJsonOnly(const std::string& payload);
  static std::string stripEscapeSequences(const std::string& rawLine);
  static bool isMaybePowershellCore(const std::string& line);
  static bool isMissingPosixShellLine(const std::string& line);
  // ssh could not listen on its SOCKS port and, told to, gave up before the remote command.
  static bool isForwardingFailureLine(const std::string& line);
  static bool isRemoteWindowsOpenSshLine(const std::string& line);
  static bool isSshShellRequestAcceptedLine(const std::string& line);
  static bool isUselessSshDebugLine(const std::string& line);
};

}  // namespace app::daemon::ssh::deploy
