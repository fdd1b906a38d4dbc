#pragma once
// The WebSocket records of the /ssh area: the events stream's messages, the process events with their
// SSH errors, and the prompt records (requests, answers, responses, errors, cancels and events). Every
// family is tagged by "type", written first, and knows only its listed members: a missing or
// unrecognised tag fails the read. Every field is required; a nullable one must be present as null.

#include "daemon/endpoints/runtime/json/api_json.h"
#include "kernel/base/record.h"
#include "kernel/base/singleton_kind.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace app::daemon::endpoints::ssh::ws {

// ---- SSH errors of running commands ----

namespace ssh_error {
QUILL_SINGLETON_KIND(AuthenticationError, "authentication_error")
QUILL_SINGLETON_KIND(ConnectionRefused, "connection_refused")
QUILL_SINGLETON_KIND(ConnectionTimeout, "connection_timeout")
QUILL_SINGLETON_KIND(ForwardingProhibited, "forwarding_prohibited")
QUILL_SINGLETON_KIND(HostUnreachable, "host_unreachable")

struct HostKeyVerificationFailed {
  static constexpr std::string_view kTag = "host_key_verification_failed";
  std::string host;
  bool operator==(const HostKeyVerificationFailed&) const = default;
};
QUILL_RECORD(HostKeyVerificationFailed, host)

struct InaccessibleFile {
  static constexpr std::string_view kTag = "inaccessible_file";
  std::string fileType;
  std::string path;
  std::string reason;
  std::optional<bool> deniedByPrivacyProtection;
  bool operator==(const InaccessibleFile&) const = default;
};
QUILL_RECORD(InaccessibleFile, fileType, path, reason, deniedByPrivacyProtection)

struct SshAgentConflict {
  static constexpr std::string_view kTag = "ssh_agent_conflict";
  std::string identityAgentPath;
  std::string sshAuthSock;
  bool operator==(const SshAgentConflict&) const = default;
};
QUILL_RECORD(SshAgentConflict, identityAgentPath, sshAuthSock)

struct TooWidePermissions {
  static constexpr std::string_view kTag = "too_wide_permissions";
  std::string keyPath;
  bool operator==(const TooWidePermissions&) const = default;
};
QUILL_RECORD(TooWidePermissions, keyPath)

struct UnknownError {
  static constexpr std::string_view kTag = "unknown_error";
  std::string message;
  bool operator==(const UnknownError&) const = default;
};
QUILL_RECORD(UnknownError, message)

struct UnresolvedHostname {
  static constexpr std::string_view kTag = "unresolved_hostname";
  std::string hostname;
  std::string reason;
  bool operator==(const UnresolvedHostname&) const = default;
};
QUILL_RECORD(UnresolvedHostname, hostname, reason)
}  // namespace ssh_error

using SshError = std::variant<ssh_error::AuthenticationError, ssh_error::ConnectionRefused, ssh_error::ConnectionTimeout,
                              ssh_error::ForwardingProhibited, ssh_error::HostKeyVerificationFailed,
                              ssh_error::HostUnreachable, ssh_error::InaccessibleFile, ssh_error::SshAgentConflict,
                              ssh_error::TooWidePermissions, ssh_error::UnknownError, ssh_error::UnresolvedHostname>;

// ---- process events ----

namespace process_event {
struct ErrorEvent {
  static constexpr std::string_view kTag = "error";
  std::string processId;
  SshError error;
  bool operator==(const ErrorEvent&) const = default;
};
QUILL_RECORD(ErrorEvent, processId, error)

struct ProcessExited {
  static constexpr std::string_view kTag = "process_exited";
  std::string processId;
  int32_t exitCode = 0;
  bool operator==(const ProcessExited&) const = default;
};
QUILL_RECORD(ProcessExited, processId, exitCode)
}  // namespace process_event
using ProcessEvent = std::variant<process_event::ErrorEvent, process_event::ProcessExited>;

// ---- prompt requests ----

namespace prompt_request {
struct PasswordPrompt {
  static constexpr std::string_view kTag = "password";
  std::string promptId;
  std::string originalPrompt;
  std::string host;
  bool operator==(const PasswordPrompt&) const = default;
};
QUILL_RECORD(PasswordPrompt, promptId, originalPrompt, host)

struct PassphrasePrompt {
  static constexpr std::string_view kTag = "passphrase";
  std::string promptId;
  std::optional<std::string> privateKeyPath;
  std::string originalPrompt;
  bool operator==(const PassphrasePrompt&) const = default;
};
QUILL_RECORD(PassphrasePrompt, promptId, privateKeyPath, originalPrompt)

struct FingerprintPrompt {
  static constexpr std::string_view kTag = "fingerprint";
  std::string promptId;
  std::string originalPrompt;
  std::optional<std::string> host;
  std::optional<std::string> fingerprint;
  bool operator==(const FingerprintPrompt&) const = default;
};
QUILL_RECORD(FingerprintPrompt, promptId, originalPrompt, host, fingerprint)

struct GenericPrompt {
  static constexpr std::string_view kTag = "generic";
  std::string promptId;
  std::string originalPrompt;
  bool operator==(const GenericPrompt&) const = default;
};
QUILL_RECORD(GenericPrompt, promptId, originalPrompt)

struct SshAddPrompt {
  static constexpr std::string_view kTag = "ssh-add";
  std::string keyPath;
  std::string promptId;
  bool operator==(const SshAddPrompt&) const = default;
};
QUILL_RECORD(SshAddPrompt, keyPath, promptId)
}  // namespace prompt_request
using PromptRequest = std::variant<prompt_request::PasswordPrompt, prompt_request::PassphrasePrompt,
                                   prompt_request::FingerprintPrompt, prompt_request::GenericPrompt,
                                   prompt_request::SshAddPrompt>;

// ---- answers ----

namespace prompt_answer {
// `value` is a secret: the text form shows a mask in its place.
struct AuthAnswer {
  static constexpr std::string_view kTag = "auth";
  std::string action;
  std::optional<std::string> value;
  bool operator==(const AuthAnswer&) const = default;
};
QUILL_RECORD(AuthAnswer, action, value)
void QuillText(std::string& out, const AuthAnswer& answer);

struct FingerprintAnswer {
  static constexpr std::string_view kTag = "fingerprint";
  bool answer = false;
  bool operator==(const FingerprintAnswer&) const = default;
};
QUILL_RECORD(FingerprintAnswer, answer)

struct SshAddAnswer {
  static constexpr std::string_view kTag = "ssh-add";
  bool answer = false;
  bool operator==(const SshAddAnswer&) const = default;
};
QUILL_RECORD(SshAddAnswer, answer)
}  // namespace prompt_answer
using PromptAnswer = std::variant<prompt_answer::AuthAnswer, prompt_answer::FingerprintAnswer, prompt_answer::SshAddAnswer>;

struct PromptResponse {
  std::string promptId;
  PromptAnswer answer;
  bool operator==(const PromptResponse&) const = default;
};
QUILL_RECORD(PromptResponse, promptId, answer)

struct PromptCancel {
  std::string promptId;
  bool operator==(const PromptCancel&) const = default;
};
QUILL_RECORD(PromptCancel, promptId)

// ---- prompt errors and events ----

namespace prompt_error {
struct AuthError {
  static constexpr std::string_view kTag = "auth_error";
  std::string message;
  std::string promptId;
  bool operator==(const AuthError&) const = default;
};
QUILL_RECORD(AuthError, message, promptId)

struct SshAddError {
  static constexpr std::string_view kTag = "ssh_add_error";
  std::string keyPath;
  std::string error;
  bool operator==(const SshAddError&) const = default;
};
QUILL_RECORD(SshAddError, keyPath, error)
}  // namespace prompt_error
using PromptError = std::variant<prompt_error::AuthError, prompt_error::SshAddError>;

namespace prompt_event {
struct PromptRequestEvent {
  static constexpr std::string_view kTag = "prompt_request";
  PromptRequest request;
  bool operator==(const PromptRequestEvent&) const = default;
};
QUILL_RECORD(PromptRequestEvent, request)

struct PromptErrorEvent {
  static constexpr std::string_view kTag = "prompt_error";
  PromptError error;
  bool operator==(const PromptErrorEvent&) const = default;
};
QUILL_RECORD(PromptErrorEvent, error)

struct PromptCancelEvent {
  static constexpr std::string_view kTag = "prompt_cancel";
  PromptCancel cancel;
  bool operator==(const PromptCancelEvent&) const = default;
};
QUILL_RECORD(PromptCancelEvent, cancel)
}  // namespace prompt_event
using PromptEvent = std::variant<prompt_event::PromptRequestEvent, prompt_event::PromptErrorEvent, prompt_event::PromptCancelEvent>;

// ---- the events stream ----

namespace ssh_event_message {
struct PromptEventMessage {
  static constexpr std::string_view kTag = "prompt_event";
  PromptEvent promptEvent;
  bool operator==(const PromptEventMessage&) const = default;
};
QUILL_RECORD(PromptEventMessage, promptEvent)

struct ProcessEventMessage {
  static constexpr std::string_view kTag = "process_event";
  ProcessEvent processEvent;
  bool operator==(const ProcessEventMessage&) const = default;
};
QUILL_RECORD(ProcessEventMessage, processEvent)
}  // namespace ssh_event_message
using SshEventMessage = std::variant<ssh_event_message::PromptEventMessage, ssh_event_message::ProcessEventMessage>;

}  // namespace app::daemon::endpoints::ssh::ws

namespace app::daemon::endpoints::runtime::shared {
namespace sws = ::app::daemon::endpoints::ssh::ws;  // NOLINT: local to these specialisations
template <>
inline constexpr bool kTagFirst<sws::SshError> = true;
template <>
inline constexpr bool kTagFirst<sws::ProcessEvent> = true;
template <>
inline constexpr bool kTagFirst<sws::PromptRequest> = true;
template <>
inline constexpr bool kTagFirst<sws::PromptAnswer> = true;
template <>
inline constexpr bool kTagFirst<sws::PromptError> = true;
template <>
inline constexpr bool kTagFirst<sws::PromptEvent> = true;
template <>
inline constexpr bool kTagFirst<sws::SshEventMessage> = true;
}  // namespace app::daemon::endpoints::runtime::shared
