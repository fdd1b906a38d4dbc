#include "daemon/openssh/impl/event_parser.h"

#include "daemon/openssh/impl/ssh_log.h"
#include "kernel/runtime/flow.h"

namespace app::daemon::openssh::impl {

namespace se = app::ssh::ssh_error;
using app::text::Pattern;
using T = SshParserEventType;

namespace {


const Pattern& debugLine() {
  static const Pattern pattern("^debug\\d: ");
  return pattern;
}

const Pattern& identificationExchangeLine() {
  static const Pattern pattern("(kex|ssh)_exchange_identification: ");
  return pattern;
}

SshEvent errorEvent(app::ssh::SshError error) { return ssh_event::SshErrorEvent{std::move(error)}; }

}  // namespace

const std::vector<std::pair<SshParserEventType, Pattern>>& sshParserEventTypes() {
  static const std::vector<std::pair<SshParserEventType, Pattern>> table = [] {
    std::vector<std::pair<SshParserEventType, Pattern>> t;
    auto add = [&t](T type, const char* source) { t.emplace_back(type, Pattern(source)); };
    add(T::AuthenticationFailed, "Permission denied|bad passphrase given, try again");
    add(T::AuthenticationFinished, "Authenticated to");
    add(T::AskpassRequested, "read_passphrase: requested to askpass|read_passphrase: can't open /dev/tty");
    add(T::ForwardingProhibited, "open failed: administratively prohibited");
    add(T::ConnectionTimeout, "ssh: connect to host (.*): Connection timed out");
    add(T::ConnectionTimeout2, "ssh: connect to host (.*): Operation timed out");
    add(T::BannerExchangeTimeout, "Connection timed out during banner exchange");
    add(T::AuthenticationStarted, "Authenticating to (.*) as '(.*)'");
    add(T::AuthenticationMethodStarted, "Next authentication method: (.*)");
    add(T::UnresolvedHostnameProblem, "Could not resolve hostname (.*): (.*)");
    add(T::UnresolvedHostnameError, "Could not resolve host ");
    add(T::TooManyAuthenticationFailures, "Too many authentication failures");
    add(T::HostUnreachable, "Network is unreachable");
    add(T::ConnectionRefused, "^(?!channel \\d+:).*Connection refused");
    add(T::ConnectionClosed, "(Connection closed by remote host|Connection to (.*) closed by remote host|Connection reset by peer)");
    add(T::TooWidePermissions, "Load key \"(.*)\": bad permissions");
    add(T::KeyOperationNotPermitted, "Load key \"(.*)\": Operation not permitted");
    add(T::NoMoreAuthenticationMethods, "debug1: No more authentication methods to try\\.");
    add(T::InaccessibleKey, "Identity file (.*) not accessible: (.*)");
    add(T::InaccessibleKey2, "no such identity: (.*): (.*)");
    add(T::InaccessibleConfig, "Can't open user config file (.*): (.*)");
    add(T::HostKeyVerificationFailed, "Host key verification failed");
    // OpenSSH prints the words in parentheses; they are escaped so that the line is found.
    add(T::HostKeyVerificationFailed2, "Someone could be eavesdropping on you right now \\(man-in-the-middle attack\\)!");
    add(T::PortForwardingMitmMitigationMessage, "Port forwarding is disabled to avoid man-in-the-middle attacks");
    add(T::ProxyCommandStarted, "Executing proxy command: (.*)");
    add(T::NoRouteToHost, "ssh: connect to host (.*) port (.*): No route to host");
    return t;
  }();
  return table;
}

namespace {

// Made before main, as the loggers are: made at the first line parsed, which is on a pool thread,
// the patterns would stay on that thread's heap after it ends.
[[maybe_unused]] const bool kPatternsMade = (sshParserEventTypes(), debugLine(), identificationExchangeLine(), true);

}  // namespace

std::string SshParserEvent::get(size_t group) const {
  if (group == 0) return matched;
  if (group > match.groups.size()) return {};
  return match.groups[group - 1].value_or("");
}

std::optional<SshParserEvent> SshEventParser::toParserEvent(std::string_view line) {
  for (const auto& [type, pattern] : sshParserEventTypes()) {
    if (auto match = pattern.search(line)) {
      std::string matched(line.substr(match->begin, match->end - match->begin));
      return SshParserEvent{type, std::move(matched), std::move(*match)};
    }
  }
  return std::nullopt;
}

std::vector<SshEvent> SshEventParserState::feed(const std::string& line) {
  std::vector<SshEvent> out;
  const auto parsed = SshEventParser::toParserEvent(line);
  if (!parsed) {
    if (!proxyCommand_ || debugLine().search(line)) return out;
    if (proxyOutput_.size() == kProxyOutputLinesLimit) proxyOutput_.pop_front();
    proxyOutput_.push_back(line);
    return out;
  }
  const SshParserEvent& e = *parsed;
  switch (e.type) {
    case T::AuthenticationFailed:
      out.emplace_back(ssh_event::AuthenticationFailed{});
      break;
    case T::AuthenticationFinished:
      authenticatingHost_.reset();
      out.emplace_back(ssh_event::AuthenticationFinished{});
      break;
    case T::AskpassRequested:
      out.emplace_back(ssh_event::AskpassRequested{});
      break;
    case T::ForwardingProhibited:
      out.push_back(errorEvent(se::ForwardingProhibited{}));
      break;
    case T::ConnectionTimeout:
    case T::ConnectionTimeout2:
    case T::BannerExchangeTimeout:
      out.push_back(errorEvent(se::ConnectionTimeout{}));
      break;
    case T::AuthenticationStarted:
      authenticatingHost_ = e.get(1);
      out.emplace_back(ssh_event::AuthenticationStarted{e.get(1), e.get(2)});
      break;
    case T::AuthenticationMethodStarted:
      out.emplace_back(ssh_event::AuthenticationMethodStarted{e.get(1)});
      break;
    case T::UnresolvedHostnameProblem:
      pendingUnresolvedHostnames_.push_back(se::UnresolvedHostname{e.get(1), e.get(2)});
      break;
    case T::UnresolvedHostnameError:
      for (auto& pending : pendingUnresolvedHostnames_) out.push_back(errorEvent(std::move(pending)));
      pendingUnresolvedHostnames_.clear();
      break;
    case T::TooManyAuthenticationFailures:
    case T::NoMoreAuthenticationMethods:
      out.push_back(errorEvent(se::AuthenticationError{}));
      break;
    case T::HostUnreachable:
      out.push_back(errorEvent(se::HostUnreachable{}));
      break;
    case T::ConnectionRefused:
    case T::ConnectionClosed:
      closingRule(out, line);
      break;
    case T::TooWidePermissions:
      out.push_back(errorEvent(se::TooWidePermissions{e.get(1)}));
      break;
    case T::KeyOperationNotPermitted:
      out.push_back(errorEvent(se::InaccessibleFile{"key", e.get(1), "Operation not permitted"}));
      break;
    case T::InaccessibleKey:
    case T::InaccessibleKey2:
      out.push_back(errorEvent(se::InaccessibleFile{"key", e.get(1), e.get(2)}));
      break;
    case T::InaccessibleConfig:
      out.push_back(errorEvent(se::InaccessibleFile{"config", e.get(1), e.get(2)}));
      break;
    case T::HostKeyVerificationFailed:
    case T::HostKeyVerificationFailed2:
    case T::PortForwardingMitmMitigationMessage:
      hostKeyRule(out);
      break;
    case T::ProxyCommandStarted:
      proxyCommand_ = e.get(1);
      proxyOutput_.clear();
      break;
    case T::NoRouteToHost:
      out.push_back(errorEvent(se::NoRouteToHost{}));
      break;
  }
  return out;
}

std::vector<SshEvent> SshEventParserState::finish() {
  std::vector<SshEvent> out;
  for (auto& pending : pendingUnresolvedHostnames_) out.push_back(errorEvent(std::move(pending)));
  pendingUnresolvedHostnames_.clear();
  return out;
}

void SshEventParserState::closingRule(std::vector<SshEvent>& out, const std::string& line) {
  if (proxyFailureReported_) return;
  if (proxyCommand_ && !proxyOutput_.empty() && identificationExchangeLine().search(line)) {
    proxyFailureReported_ = true;
    out.push_back(errorEvent(se::ProxyCommandFailed{*proxyCommand_, {proxyOutput_.begin(), proxyOutput_.end()}}));
    return;
  }
  out.push_back(errorEvent(se::ConnectionRefused{}));
}

void SshEventParserState::hostKeyRule(std::vector<SshEvent>& out) {
  std::string host;
  if (authenticatingHost_) {
    host = *authenticatingHost_;
  } else {
    sshLog()->warn("Got Host key verification failed error but there's no authentication session present");
    host = "null";
  }
  out.push_back(errorEvent(se::HostKeyVerificationFailed{host}));
}

quill::runtime::Flow<SshEvent> SshEventParser::toEventFlow(quill::runtime::Flow<std::string> lines) {
  auto state = std::make_shared<SshEventParserState>();
  return quill::runtime::MakeFlow<SshEvent>(
      [lines = std::move(lines), state](quill::runtime::FlowCollector<SshEvent>& out) -> quill::runtime::Task<void> {
        co_await lines.Collect([&](std::string line) -> quill::runtime::Task<void> {
          for (auto& event : state->feed(line)) co_await out.Emit(std::move(event));
        });
        for (auto& event : state->finish()) co_await out.Emit(std::move(event));
      });
}

}  // namespace app::daemon::openssh::impl
