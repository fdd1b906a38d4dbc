#pragma once
// The SSH failures the daemon recognises in a connection attempt or a remote command, and the contract
// of one remote command run through the system `ssh` client.

#include "kernel/base/record.h"
#include "kernel/base/singleton_kind.h"
#include "kernel/runtime/fwd.h"

#include <cstdint>
#include <istream>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace app::ssh {

namespace ssh_error {
QUILL_SINGLETON_KIND(AuthenticationError)
QUILL_SINGLETON_KIND(ConnectionRefused)
QUILL_SINGLETON_KIND(ConnectionTimeout)
QUILL_SINGLETON_KIND(ForwardingProhibited)
QUILL_SINGLETON_KIND(HostUnreachable)
QUILL_SINGLETON_KIND(NoRouteToHost)

struct HostKeyVerificationFailed {
  std::string host;
  bool operator==(const HostKeyVerificationFailed&) const = default;
};
QUILL_RECORD(HostKeyVerificationFailed, host)

// `type` is "key" for an identity file and "config" for the user's configuration file.
struct InaccessibleFile {
  std::string type;
  std::string path;
  std::string reason;
  bool operator==(const InaccessibleFile&) const = default;
};
QUILL_RECORD(InaccessibleFile, type, path, reason)

struct KeyPermissionDenied {
  std::string keyPath;
  bool operator==(const KeyPermissionDenied&) const = default;
};
QUILL_RECORD(KeyPermissionDenied, keyPath)

struct ProxyCommandFailed {
  std::string command;
  std::vector<std::string> output;  // oldest line first
  bool operator==(const ProxyCommandFailed&) const = default;
};
QUILL_RECORD(ProxyCommandFailed, command, output)

struct SshAgentConflict {
  std::string identityAgentPath;
  std::string sshAuthSock;
  bool operator==(const SshAgentConflict&) const = default;
};
QUILL_RECORD(SshAgentConflict, identityAgentPath, sshAuthSock)

struct TooWidePermissions {
  std::string keyPath;
  bool operator==(const TooWidePermissions&) const = default;
};
QUILL_RECORD(TooWidePermissions, keyPath)

struct UnresolvedHostname {
  std::string hostname;
  std::string reason;
  bool operator==(const UnresolvedHostname&) const = default;
};
QUILL_RECORD(UnresolvedHostname, hostname, reason)
}  // namespace ssh_error

using SshError = std::variant<ssh_error::AuthenticationError, ssh_error::ConnectionRefused, ssh_error::ConnectionTimeout,
                              ssh_error::ForwardingProhibited, ssh_error::HostKeyVerificationFailed,
                              ssh_error::HostUnreachable, ssh_error::InaccessibleFile, ssh_error::KeyPermissionDenied,
                              ssh_error::NoRouteToHost, ssh_error::ProxyCommandFailed, ssh_error::SshAgentConflict,
                              ssh_error::TooWidePermissions, ssh_error::UnresolvedHostname>;

std::string toString(const SshError& error);

// An empty list when the list holds exactly one error and that is an agent conflict; otherwise the list.
std::vector<SshError> normalizeForValidation(const std::vector<SshError>& errors);

// One remote command run through the `ssh` client: a process the daemon started, or one it found again
// after a restart (which has no streams).
class SshProcess {
 public:
  virtual ~SshProcess() = default;
  // Every SSH error of the process in the order found, once no more can be found.
  virtual quill::runtime::Task<std::vector<SshError>> awaitErrors();  // none, unless overridden
  virtual quill::runtime::Task<int32_t> awaitFinished() = 0;
  // Ends the local client: a forcible kill with `force`, an ordinary termination request without.
  virtual void close(bool force) = 0;
  // Ends the process's standard input, so that the remote command reads end of input.
  virtual quill::runtime::Task<void> closeInput() = 0;
  // Blocking: copies the stream in pieces of at most 16,384 bytes, flushing after each; input stays open.
  virtual void consumeInput(std::istream& input) = 0;
  virtual void consumeInput(std::span<const uint8_t> bytes) = 0;
  virtual std::optional<int32_t> getDynamicForwardingPort() const = 0;
  // Each call gives a new stream of lines that replays what the stream still holds.
  virtual quill::runtime::Flow<std::string> getErrorOutput() const = 0;
  virtual std::string getId() const = 0;
  virtual quill::runtime::Flow<std::string> getOutput() const = 0;
};

}  // namespace app::ssh
