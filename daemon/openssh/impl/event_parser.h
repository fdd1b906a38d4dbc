#pragma once
// Turns the diagnostics that `ssh -vv` writes to standard error into events: the progress of
// authentication and classified SSH failures. Each line is tested against an ordered table of
// expressions; the first expression found anywhere in the line decides.

#include "applib/text/pattern.h"
#include "daemon/openssh/model.h"
#include "kernel/runtime/fwd.h"

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::daemon::openssh::impl {

enum class SshParserEventType {
  AuthenticationFailed,
  AuthenticationFinished,
  AskpassRequested,
  ForwardingProhibited,
  ConnectionTimeout,
  ConnectionTimeout2,
  BannerExchangeTimeout,
  AuthenticationStarted,
  AuthenticationMethodStarted,
  UnresolvedHostnameProblem,
  UnresolvedHostnameError,
  TooManyAuthenticationFailures,
  HostUnreachable,
  ConnectionRefused,
  ConnectionClosed,
  TooWidePermissions,
  KeyOperationNotPermitted,
  NoMoreAuthenticationMethods,
  InaccessibleKey,
  InaccessibleKey2,
  InaccessibleConfig,
  HostKeyVerificationFailed,
  HostKeyVerificationFailed2,
  PortForwardingMitmMitigationMessage,
  ProxyCommandStarted,
  NoRouteToHost,
};

// The expression of each constant, in declaration order.
const std::vector<std::pair<SshParserEventType, app::text::Pattern>>& sshParserEventTypes();

// The classification of one line.
struct SshParserEvent {
  SshParserEventType type;
  std::string matched;
  app::text::PatternMatch match;
  // The text that a group captured; the empty text when it took no part. Group 0 is the whole match.
  std::string get(size_t group) const;
};

// The parser state of one stream of lines.
class SshEventParserState {
 public:
  static constexpr size_t kProxyOutputLinesLimit = 10;
  // The events that one line yields, in order.
  std::vector<SshEvent> feed(const std::string& line);
  // The events still held when the stream ends: unresolved host names, which OpenSSH 9 reports with no
  // closing line of its own.
  std::vector<SshEvent> finish();

 private:
  void closingRule(std::vector<SshEvent>& out, const std::string& line);
  void hostKeyRule(std::vector<SshEvent>& out);

  std::optional<std::string> proxyCommand_;
  std::deque<std::string> proxyOutput_;
  std::vector<app::ssh::ssh_error::UnresolvedHostname> pendingUnresolvedHostnames_;
  bool proxyFailureReported_ = false;
  std::optional<std::string> authenticatingHost_;
};

struct SshEventParser {
  static std::optional<SshParserEvent> toParserEvent(std::string_view line);
  // A cold flow; the state is made by this call and shared by every collection of the result.
  static quill::runtime::Flow<SshEvent> toEventFlow(quill::runtime::Flow<std::string> lines);
};

}  // namespace app::daemon::openssh::impl
