#pragma once
// The REST records of the /ssh area. The two answer families are tagged by "type", their error by
// "errorType"; each reads a missing, null, non-primitive or unrecognised tag as its own field-less
// Unknown case, which is never written. The tag is written after the member's own fields.

#include "daemon/endpoints/runtime/json/api_json.h"
#include "kernel/base/record.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace app::daemon::endpoints::ssh::model {


// The connection settings a client registers. The three flags count as true when absent; an explicit
// null stays null here and is read as true by the conversion to the OpenSSH settings.
struct ConnectionInfo {
  std::string host;
  std::map<std::string, std::string> environment;
  std::optional<std::string> userName;
  std::optional<int32_t> port;
  std::optional<std::vector<std::string>> privateKeyPaths;
  std::optional<std::string> sshConfigPath;
  std::optional<bool> shouldUseSystemConfiguration = true;
  std::optional<bool> shouldUseSystemSshAgent = true;
  std::optional<bool> shouldAskForPassword = true;
  std::optional<std::string> sshExecutablePath;
  std::optional<std::string> askpassExecutablePath;
  std::optional<int64_t> connectionTimeoutMillis;
  bool operator==(const ConnectionInfo&) const = default;
};
QUILL_RECORD(ConnectionInfo, host, environment, userName, port, privateKeyPaths, sshConfigPath,
             shouldUseSystemConfiguration, shouldUseSystemSshAgent, shouldAskForPassword, sshExecutablePath,
             askpassExecutablePath, connectionTimeoutMillis)
QUILL_RECORD_DEFAULTS(ConnectionInfo, userName, port, privateKeyPaths, sshConfigPath, shouldUseSystemConfiguration,
                      shouldUseSystemSshAgent, shouldAskForPassword, sshExecutablePath, askpassExecutablePath,
                      connectionTimeoutMillis)

// OpenSSH configuration entries; nothing in the daemon reads them.
struct OpenSshConfig {
  std::optional<std::map<std::string, std::string>> configEntries;
  bool operator==(const OpenSshConfig&) const = default;
};
QUILL_RECORD(OpenSshConfig, configEntries)
QUILL_RECORD_DEFAULTS(OpenSshConfig, configEntries)

struct PortRange {
  int32_t start = 0;
  int32_t end = 0;
  bool operator==(const PortRange&) const = default;
  struct Builder;
};
QUILL_RECORD(PortRange, start, end)

// ---- errors ("errorType") ----

struct GenericSshError {
  static constexpr std::string_view kTag = "generic";
  std::string message;
  bool operator==(const GenericSshError&) const = default;
  struct Builder;
};
QUILL_RECORD(GenericSshError, message)

struct SshConfigDumpError {
  static constexpr std::string_view kTag = "config_dump";
  std::string message;
  bool operator==(const SshConfigDumpError&) const = default;
  struct Builder;
};
QUILL_RECORD(SshConfigDumpError, message)

struct SshDynamicPortForwardingError {
  static constexpr std::string_view kTag = "dynamic_port_forwarding";
  std::string message;
  PortRange portRange;
  bool operator==(const SshDynamicPortForwardingError&) const = default;
  struct Builder;
};
QUILL_RECORD(SshDynamicPortForwardingError, message, portRange)

struct SshExecutableError {
  static constexpr std::string_view kTag = "executable";
  std::string message;
  std::string path;
  bool operator==(const SshExecutableError&) const = default;
  struct Builder;
};
QUILL_RECORD(SshExecutableError, message, path)

struct SshExecutableMissingError {
  static constexpr std::string_view kTag = "executable_missing";
  std::string message;
  bool operator==(const SshExecutableMissingError&) const = default;
  struct Builder;
};
QUILL_RECORD(SshExecutableMissingError, message)

QUILL_SEALED_UNKNOWN(SshErrorUnknown, "SshError")
using SshError = std::variant<GenericSshError, SshConfigDumpError, SshDynamicPortForwardingError, SshExecutableError,
                              SshExecutableMissingError, SshErrorUnknown>;

// ---- connect ----

struct ConnectRequest {
  ConnectionInfo connectionInfo;
  OpenSshConfig openSshConfig;
  bool operator==(const ConnectRequest&) const = default;
};
QUILL_RECORD(ConnectRequest, connectionInfo, openSshConfig)

struct ConnectSuccess {
  static constexpr std::string_view kTag = "success";
  std::string connectionHandle;
  bool operator==(const ConnectSuccess&) const = default;
  struct Builder;
};
QUILL_RECORD(ConnectSuccess, connectionHandle)

struct ConnectError {
  static constexpr std::string_view kTag = "error";
  SshError error;
  bool operator==(const ConnectError&) const = default;
  struct Builder;
};
QUILL_RECORD(ConnectError, error)

QUILL_SEALED_UNKNOWN(ConnectResponseUnknown, "ConnectResponse")
using ConnectResponse = std::variant<ConnectSuccess, ConnectError, ConnectResponseUnknown>;

// ---- commands ----

struct ExecuteCommandRequest {
  std::string connectionHandle;
  std::vector<std::string> command;
  std::optional<bool> redirectStderrToStdout = false;
  std::optional<bool> allocateDynamicProxy = false;
  std::optional<PortRange> dynamicProxyPortRange;
  std::optional<bool> allocatePty = false;
  bool operator==(const ExecuteCommandRequest&) const = default;
};
QUILL_RECORD(ExecuteCommandRequest, connectionHandle, command, redirectStderrToStdout, allocateDynamicProxy,
             dynamicProxyPortRange, allocatePty)
QUILL_RECORD_DEFAULTS(ExecuteCommandRequest, redirectStderrToStdout, allocateDynamicProxy, dynamicProxyPortRange, allocatePty)

struct ExecuteCommandSuccess {
  static constexpr std::string_view kTag = "success";
  std::string processId;
  std::string stdinStdoutSocketPath;
  std::string stderrSocketPath;
  std::optional<int32_t> dynamicProxyPort;
  bool operator==(const ExecuteCommandSuccess&) const = default;
  struct Builder;
};
QUILL_RECORD(ExecuteCommandSuccess, processId, stdinStdoutSocketPath, stderrSocketPath, dynamicProxyPort)
QUILL_RECORD_DEFAULTS(ExecuteCommandSuccess, dynamicProxyPort)

struct ExecuteCommandError {
  static constexpr std::string_view kTag = "error";
  SshError error;
  bool operator==(const ExecuteCommandError&) const = default;
  struct Builder;
};
QUILL_RECORD(ExecuteCommandError, error)

QUILL_SEALED_UNKNOWN(ExecuteCommandResponseUnknown, "ExecuteCommandResponse")
using ExecuteCommandResponse = std::variant<ExecuteCommandSuccess, ExecuteCommandError, ExecuteCommandResponseUnknown>;

// ---- command control ----

struct CloseInputRequest {
  std::string connectionHandle;
  std::string processId;
  bool operator==(const CloseInputRequest&) const = default;
};
QUILL_RECORD(CloseInputRequest, connectionHandle, processId)

struct TerminateCommandRequest {
  std::string connectionHandle;
  std::string processId;
  bool operator==(const TerminateCommandRequest&) const = default;
};
QUILL_RECORD(TerminateCommandRequest, connectionHandle, processId)

struct SetCommandKeepAliveRequest {
  std::string connectionHandle;
  std::string processId;
  bool keepAlive = false;
  bool operator==(const SetCommandKeepAliveRequest&) const = default;
};
QUILL_RECORD(SetCommandKeepAliveRequest, connectionHandle, processId, keepAlive)

struct CloseInputResponse {
  bool success = false;
  bool operator==(const CloseInputResponse&) const = default;
  struct Builder;
};
QUILL_RECORD(CloseInputResponse, success)

struct TerminateCommandResponse {
  bool success = false;
  bool operator==(const TerminateCommandResponse&) const = default;
  struct Builder;
};
QUILL_RECORD(TerminateCommandResponse, success)

struct SetCommandKeepAliveResponse {
  bool success = false;
  bool operator==(const SetCommandKeepAliveResponse&) const = default;
  struct Builder;
};
QUILL_RECORD(SetCommandKeepAliveResponse, success)

}  // namespace app::daemon::endpoints::ssh::model

template <>
inline constexpr std::string_view app::daemon::endpoints::runtime::shared::kTagMember<app::daemon::endpoints::ssh::model::SshError> =
    "errorType";
