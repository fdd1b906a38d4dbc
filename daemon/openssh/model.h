#pragma once
// The vocabulary of the OpenSSH layer: what a connection is, how it is named, where its questions go and
// the answers that come back, the events read from the client's diagnostics and the layer's failures.

#include "applib/network/port_range.h"
#include "daemon/openssh/ssh_error.h"
#include "kernel/base/errors.h"
#include "kernel/base/record.h"
#include "kernel/runtime/fwd.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace app::daemon::openssh {

using quill::runtime::Task;

// Extra environment variables of the OpenSSH processes. They may carry tokens, so the text form shows
// their names only; equality and hash are those of the map.
class EnvironmentVariables : public std::map<std::string, std::string> {
 public:
  using std::map<std::string, std::string>::map;
};
void QuillText(std::string& out, const EnvironmentVariables& variables);
int32_t QuillHash(const EnvironmentVariables& variables);

// Everything needed to run OpenSSH against one host; the key of the connection pool.
struct ConnectionInfo {
  std::string host{};
  std::optional<std::string> userName{};
  std::optional<int32_t> port{};
  std::optional<std::vector<std::string>> privateKeyPaths{};
  std::optional<std::string> sshConfigPath{};
  bool shouldUseSystemConfiguration = false;
  bool shouldUseSystemSshAgent = false;
  bool shouldAskForPassword = false;
  std::optional<std::string> sshExecutablePath{};
  std::optional<std::string> sshAddExecutablePath{};
  std::optional<std::string> askpassExecutablePath{};
  EnvironmentVariables environment{};
  std::optional<int64_t> connectionTimeoutMillis{};
  bool operator==(const ConnectionInfo&) const = default;
};
QUILL_RECORD(ConnectionInfo, host, userName, port, privateKeyPaths, sshConfigPath, shouldUseSystemConfiguration,
             shouldUseSystemSshAgent, shouldAskForPassword, sshExecutablePath, sshAddExecutablePath,
             askpassExecutablePath, environment, connectionTimeoutMillis)

struct SshConnectionId {
  std::string id;
  bool operator==(const SshConnectionId&) const = default;
};
QUILL_RECORD(SshConnectionId, id)

struct ForwardedPort {
  std::string localAddress;
  int32_t localPort = 0;
  std::string remoteAddress;
  int32_t remotePort = 0;
  bool operator==(const ForwardedPort&) const = default;
};
QUILL_RECORD(ForwardedPort, localAddress, localPort, remoteAddress, remotePort)

// The questions OpenSSH asks through askpass; each keeps the whole question text.
namespace ssh_prompt {
struct Password {
  std::string originalPrompt;
  std::string host;  // the account text in front of the label, possibly empty
  bool operator==(const Password&) const = default;
};
QUILL_RECORD(Password, originalPrompt, host)
struct Passphrase {
  std::string originalPrompt;
  std::optional<std::string> privateKeyPath;
  bool operator==(const Passphrase&) const = default;
};
QUILL_RECORD(Passphrase, originalPrompt, privateKeyPath)
struct Fingerprint {
  std::string originalPrompt;
  std::optional<std::string> host;
  std::optional<std::string> fingerprint;
  bool operator==(const Fingerprint&) const = default;
};
QUILL_RECORD(Fingerprint, originalPrompt, host, fingerprint)
struct Generic {
  std::string originalPrompt;
  bool operator==(const Generic&) const = default;
};
QUILL_RECORD(Generic, originalPrompt)
}  // namespace ssh_prompt
using SshPrompt = std::variant<ssh_prompt::Password, ssh_prompt::Passphrase, ssh_prompt::Fingerprint, ssh_prompt::Generic>;

// The answers to password, passphrase and generic questions. The typed value is a secret: its text form
// never shows it.
namespace auth_answer {
struct Answer {
  std::string value;
  bool operator==(const Answer&) const = default;
};
inline void QuillText(std::string& out, const Answer&) { out += "Answer(value=***)"; }
inline int32_t QuillHash(const Answer& answer) { return quill::records::TextHash(answer.value); }
QUILL_SINGLETON_KIND(Cancel)
QUILL_SINGLETON_KIND(Skip)
}  // namespace auth_answer
using AuthAnswer = std::variant<auth_answer::Answer, auth_answer::Cancel, auth_answer::Skip>;

enum class FingerprintAnswer { YES, NO };
QUILL_RECORD_ENUM(FingerprintAnswer, YES, NO)
// The text OpenSSH receives: "yes" or "no".
inline std::string answerText(FingerprintAnswer answer) { return answer == FingerprintAnswer::YES ? "yes" : "no"; }

// Where a connection's questions and notices go; `promptId` names the question's context (the
// authentication manager passes its session id).
class SshPromptHandler {
 public:
  virtual ~SshPromptHandler() = default;
  // Password, passphrase and generic questions.
  virtual Task<AuthAnswer> handleAuth(std::string promptId, SshPrompt prompt) = 0;
  virtual Task<FingerprintAnswer> handleFingerprint(std::string promptId, ssh_prompt::Fingerprint prompt) = 0;
  virtual Task<void> onAuthSessionClose(std::string promptId) = 0;
  virtual Task<void> reportError(std::string promptId, std::string message) = 0;
  virtual Task<bool> shouldAddKeyToSshAgent(std::string keyPath) = 0;
  virtual Task<void> notifyAddKeyToAgentFailed(std::string keyPath, std::string error) = 0;
};

// How a line of OpenSSH output is changed before it is written to a dump file.
class SshOutputDumpFilter {
 public:
  virtual ~SshOutputDumpFilter() = default;
  virtual std::string process(const std::string& line) const = 0;
  // The shared filter that keeps every line unchanged.
  static const std::shared_ptr<SshOutputDumpFilter>& NoOp();
};

class SshOutputDumpHandle {
 public:
  virtual ~SshOutputDumpHandle() = default;
  // Gives up the dump of one process and deletes its files; returns at once.
  virtual void discard() = 0;
};

class SshOutputDumpSink {
 public:
  virtual ~SshOutputDumpSink() = default;
  virtual void add(std::shared_ptr<SshOutputDumpHandle> handle) = 0;
};

// The settings the user of a connection supplies with every connect.
class OpenSshConfig {
 public:
  virtual ~OpenSshConfig() = default;
  virtual std::optional<app::network::PortRange> getDynamicForwardingPortRangeOverride() const = 0;
  virtual std::shared_ptr<SshPromptHandler> getPromptHandler() const = 0;
  virtual std::shared_ptr<SshOutputDumpFilter> getSshOutputDumpFilter() const = 0;
  virtual std::shared_ptr<SshOutputDumpSink> getSshOutputDumpSink() const { return nullptr; }
};

// The events read from the client's standard error.
namespace ssh_event {
QUILL_SINGLETON_KIND(AskpassRequested)
QUILL_SINGLETON_KIND(AuthenticationFailed)
QUILL_SINGLETON_KIND(AuthenticationFinished)
struct AuthenticationMethodStarted {
  std::string method;
  bool operator==(const AuthenticationMethodStarted&) const = default;
};
QUILL_RECORD(AuthenticationMethodStarted, method)
struct AuthenticationStarted {
  std::string host;
  std::string user;
  bool operator==(const AuthenticationStarted&) const = default;
};
QUILL_RECORD(AuthenticationStarted, host, user)
struct SshErrorEvent {
  app::ssh::SshError error;
  bool operator==(const SshErrorEvent&) const = default;
};
QUILL_RECORD(SshErrorEvent, error)
}  // namespace ssh_event
using SshEvent = std::variant<ssh_event::AskpassRequested, ssh_event::AuthenticationFailed,
                              ssh_event::AuthenticationFinished, ssh_event::AuthenticationMethodStarted,
                              ssh_event::AuthenticationStarted, ssh_event::SshErrorEvent>;

// Usable OpenSSH clients and why a path is not one.
enum class SshExecutableType { OPENSSH_WINDOWS, OPENSSH };
QUILL_RECORD_ENUM(SshExecutableType, OPENSSH_WINDOWS, OPENSSH)

struct SshExecutable {
  SshExecutableType type = SshExecutableType::OPENSSH;
  std::string version;   // the whole trimmed text of `-V` on standard error
  std::string location;  // what is started: a path or the bare program name
  std::string name;      // a label for people
  bool operator==(const SshExecutable&) const = default;
};
QUILL_RECORD(SshExecutable, type, version, location, name)

namespace executable_problem {
struct FailureExitCode {
  int32_t code = 0;
  bool operator==(const FailureExitCode&) const = default;
};
QUILL_RECORD(FailureExitCode, code)
QUILL_SINGLETON_KIND(FileNotFound)
struct Generic {
  std::optional<std::string> message;
  bool operator==(const Generic&) const = default;
};
QUILL_RECORD(Generic, message)
QUILL_SINGLETON_KIND(UnexpectedOutput)
}  // namespace executable_problem
using SshExecutableProblem = std::variant<executable_problem::FailureExitCode, executable_problem::FileNotFound,
                                          executable_problem::Generic, executable_problem::UnexpectedOutput>;

namespace validation_result {
struct Success {
  SshExecutableType clientType = SshExecutableType::OPENSSH;
  std::string version;
  bool operator==(const Success&) const = default;
};
QUILL_RECORD(Success, clientType, version)
struct Failure {
  SshExecutableProblem problem;
  bool operator==(const Failure&) const = default;
};
QUILL_RECORD(Failure, problem)
}  // namespace validation_result
using SshValidationResult = std::variant<validation_result::Success, validation_result::Failure>;

// Decides whether a program is a usable OpenSSH client; reports every problem as a result.
class SshExecutableValidator {
 public:
  virtual ~SshExecutableValidator() = default;
  virtual SshValidationResult validate(const std::string& executable) const = 0;
};

// The OpenSSH layer's failures.
QUILL_DECLARE_ERROR(SshException, quill::util::Error);

class SshDynamicPortForwardingException : public SshException {
 public:
  explicit SshDynamicPortForwardingException(app::network::PortRange range)
      : SshException("Failed to acquire port for dynamic port forwarding"), portRange(range) {}
  app::network::PortRange portRange;
};

class SshExecutableException : public SshException {
 public:
  SshExecutableException(std::string path, SshExecutableProblem problem)
      : SshException("The path '" + path + "' doesn't point a valid OpenSSH client"),
        path(std::move(path)),
        problem(std::move(problem)) {}
  std::string path;
  SshExecutableProblem problem;
};

// "Failed to find OpenSSH client executable"
QUILL_DECLARE_ERROR(SshExecutableMissingException, SshException);
QUILL_DECLARE_ERROR(SshConfigDumpException, SshException);
// A host or user that begins with "-" would be read by OpenSSH as an option.
QUILL_DECLARE_ERROR(SshInvalidTargetException, SshException);

}  // namespace app::daemon::openssh
