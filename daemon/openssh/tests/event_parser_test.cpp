// The event parser over single lines and over streams of lines.

#include "daemon/openssh/impl/event_parser.h"
#include "kernel/runtime/flow.h"

#include <gtest/gtest.h>

namespace app::daemon::openssh::impl {
namespace {

namespace se = app::ssh::ssh_error;

// Feeds the lines to one parser state, so earlier lines can influence later ones, and collects the
// events in order. With finished set it also calls finish(), which releases events the parser was
// still holding back.
std::vector<SshEvent> feedAll(const std::vector<std::string>& lines, bool finished = false) {
  SshEventParserState state;
  std::vector<SshEvent> out;
  for (const auto& line : lines) {
    for (auto& event : state.feed(line)) out.push_back(std::move(event));
  }
  if (finished) {
    for (auto& event : state.finish()) out.push_back(std::move(event));
  }
  return out;
}

// Wraps an error as an event, which keeps the expected lists below short.
SshEvent error(app::ssh::SshError e) { return ssh_event::SshErrorEvent{std::move(e)}; }

struct LineCase {
  std::string line;
  std::vector<SshEvent> events;
};

// Lines as OpenSSH 9 prints them with -vv (taken from runs against the loopback sshd where possible).
TEST(SshEventParser, OneLineDecides) {
  // Several neighbours show where a rule ends. "Permission denied" wins over "Connection refused"
  // in the same line; a refusal reported for a channel is not a refused connection; "bad
  // permissions" on a key has its own error, while other reasons are passed on as text; and the
  // hostname line gives nothing here because it lacks the "ssh: " prefix.
  const std::vector<LineCase> cases = {
      {"root@127.0.0.1: Permission denied (publickey).", {ssh_event::AuthenticationFailed{}}},
      {"Permission denied, Connection refused", {ssh_event::AuthenticationFailed{}}},
      {"debug1: Authenticated to 127.0.0.1 ([127.0.0.1]:42222) using \"publickey\".", {ssh_event::AuthenticationFinished{}}},
      {"debug1: read_passphrase: requested to askpass", {ssh_event::AskpassRequested{}}},
      {"debug1: read_passphrase: can't open /dev/tty: No such device or address", {ssh_event::AskpassRequested{}}},
      {"channel 2: open failed: administratively prohibited: open failed", {error(se::ForwardingProhibited{})}},
      {"ssh: connect to host 10.1.1.1 port 22: Connection timed out", {error(se::ConnectionTimeout{})}},
      {"Connection timed out during banner exchange", {error(se::ConnectionTimeout{})}},
      {"debug1: Authenticating to 127.0.0.1:42222 as 'root'", {ssh_event::AuthenticationStarted{"127.0.0.1:42222", "root"}}},
      {"debug1: Next authentication method: publickey", {ssh_event::AuthenticationMethodStarted{"publickey"}}},
      {"Received disconnect from 127.0.0.1 port 42222:2: Too many authentication failures", {error(se::AuthenticationError{})}},
      {"ssh: connect to host 10.0.0.1 port 22: Network is unreachable", {error(se::HostUnreachable{})}},
      {"ssh: connect to host 127.0.0.1 port 1: Connection refused", {error(se::ConnectionRefused{})}},
      {"channel 3: Connection refused", {}},
      {"Connection closed by remote host", {error(se::ConnectionRefused{})}},
      {"kex_exchange_identification: read: Connection reset by peer", {error(se::ConnectionRefused{})}},
      {"Load key \"/k/id\": bad permissions", {error(se::TooWidePermissions{"/k/id"})}},
      {"Load key \"/k/id\": Operation not permitted", {error(se::InaccessibleFile{"key", "/k/id", "Operation not permitted"})}},
      {"debug1: No more authentication methods to try.", {error(se::AuthenticationError{})}},
      {"Warning: Identity file /k/none not accessible: No such file or directory.",
       {error(se::InaccessibleFile{"key", "/k/none", "No such file or directory."})}},
      {"Can't open user config file /c/cfg: No such file or directory",
       {error(se::InaccessibleFile{"config", "/c/cfg", "No such file or directory"})}},
      {"ssh: connect to host 10.0.0.9 port 22: No route to host", {error(se::NoRouteToHost{})}},
      {"Could not resolve hostname x: Name or service not known", {}},
      {"debug1: kex: algorithm: curve25519-sha256", {}},
  };
  // Each line gets a fresh parser state, so no case depends on the one before it.
  for (const auto& c : cases) EXPECT_EQ(feedAll({c.line}), c.events) << c.line;
}

TEST(SshEventParser, HostKeyLinesNameTheHostOfTheAuthenticationInProgress) {
  const std::string mitm = "Someone could be eavesdropping on you right now (man-in-the-middle attack)!";
  // With no authentication in progress there is no host to name, and the text "null" takes its
  // place.
  EXPECT_EQ(feedAll({mitm}), std::vector<SshEvent>{error(se::HostKeyVerificationFailed{"null"})});
  // The host is remembered from the earlier "Authenticating to" line, including its port.
  EXPECT_EQ(feedAll({"debug1: Authenticating to box:22 as 'dev'", "Host key verification failed."}),
            (std::vector<SshEvent>{ssh_event::AuthenticationStarted{"box:22", "dev"},
                                   error(se::HostKeyVerificationFailed{"box:22"})}));
  // "Authenticated to" ends the authentication and forgets the host, so the later warning names
  // "null" again.
  EXPECT_EQ(feedAll({"debug1: Authenticating to box as 'dev'", "debug1: Authenticated to box", mitm}).back(),
            error(se::HostKeyVerificationFailed{"null"}));
  EXPECT_EQ(feedAll({"Port forwarding is disabled to avoid man-in-the-middle attacks."}).size(), 1u);
}

TEST(SshEventParser, UnresolvedHostnamesWaitForTheFinalLine) {
  // The hostname line alone produces no event; the error is held until a later line or the end of
  // input.
  EXPECT_TRUE(feedAll({"ssh: Could not resolve hostname a: Temporary failure"}).empty());
  // Held errors come out in the order they were read, each with its own host and reason, and the
  // second final line adds no duplicates.
  EXPECT_EQ(feedAll({"ssh: Could not resolve hostname a: r1", "ssh: Could not resolve hostname b: r2",
                     "Could not resolve host ", "Could not resolve host "}),
            (std::vector<SshEvent>{error(se::UnresolvedHostname{"a", "r1"}), error(se::UnresolvedHostname{"b", "r2"})}));
}

TEST(SshEventParser, UnresolvedHostnamesStillHeldAtTheEndAreReported) {
  // OpenSSH 9 prints no "Could not resolve host " line after the hostname line.
  const std::vector<std::string> real{"debug2: resolving \"nosuchhost.invalid\" port 22",
                                      "ssh: Could not resolve hostname nosuchhost.invalid: Name or service not known"};
  // Without finish() the error stays held and the caller sees nothing, so whoever feeds the parser
  // has to call it at the end of the output.
  EXPECT_TRUE(feedAll(real).empty());
  EXPECT_EQ(feedAll(real, true),
            std::vector<SshEvent>{error(se::UnresolvedHostname{"nosuchhost.invalid", "Name or service not known"})});
  // The final line has already released the error, so finish() must not report it a second time.
  EXPECT_TRUE(feedAll({"ssh: Could not resolve hostname a: r", "Could not resolve host "}, true).size() == 1);
}

// Standard error of `ssh -vv` (OpenSSH 9.2) captured from runs against the loopback sshd.
TEST(SshEventParser, RealClientOutput) {
  // The parser does not merge repeats: the refused port is reported by a debug line and by the
  // final line, which makes two events, and a changed host key likewise gives two. The banner
  // time-out gives only one, because "Connection to ... timed out" does not count. The "REMOTE
  // HOST IDENTIFICATION" line decides nothing either; the lines after it do.
  const struct {
    const char* name;
    std::vector<std::string> lines;
    std::vector<SshEvent> events;
  } cases[] = {
      {"refused port",
       {"debug1: Connecting to 127.0.0.1 [127.0.0.1] port 1.", "debug1: connect to address 127.0.0.1 port 1: Connection refused",
        "ssh: connect to host 127.0.0.1 port 1: Connection refused"},
       {error(se::ConnectionRefused{}), error(se::ConnectionRefused{})}},
      {"wrong key",
       {"debug1: Authenticating to 127.0.0.1:42222 as 'root'", "debug1: Next authentication method: publickey",
        "debug1: Offering public key: /tmp/sshdt/other_key ED25519 SHA256:x explicit", "debug1: No more authentication methods to try.",
        "root@127.0.0.1: Permission denied (publickey,password)."},
       {ssh_event::AuthenticationStarted{"127.0.0.1:42222", "root"}, ssh_event::AuthenticationMethodStarted{"publickey"},
        error(se::AuthenticationError{}), ssh_event::AuthenticationFailed{}}},
      {"changed host key",
       {"debug1: Authenticating to 127.0.0.1:42222 as 'root'", "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @",
        "Someone could be eavesdropping on you right now (man-in-the-middle attack)!", "Host key verification failed."},
       {ssh_event::AuthenticationStarted{"127.0.0.1:42222", "root"}, error(se::HostKeyVerificationFailed{"127.0.0.1:42222"}),
        error(se::HostKeyVerificationFailed{"127.0.0.1:42222"})}},
      {"banner time-out",
       {"debug1: Connecting to 127.0.0.1 [127.0.0.1] port 40001.", "debug1: Connection established.",
        "debug1: Local version string SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u10", "Connection timed out during banner exchange",
        "Connection to 127.0.0.1 port 40001 timed out"},
       {error(se::ConnectionTimeout{})}},
      {"password log-in",
       {"debug1: Authenticating to 127.0.0.1:42222 as 'velmora-ssh'", "debug1: Next authentication method: password",
        "debug1: read_passphrase: requested to askpass",
        "Authenticated to 127.0.0.1 ([127.0.0.1]:42222) using \"password\"."},
       {ssh_event::AuthenticationStarted{"127.0.0.1:42222", "velmora-ssh"}, ssh_event::AuthenticationMethodStarted{"password"},
        ssh_event::AskpassRequested{}, ssh_event::AuthenticationFinished{}}},
  };
  // Finishing the parser here also proves that none of these runs leaves a held event behind.
  for (const auto& c : cases) EXPECT_EQ(feedAll(c.lines, true), c.events) << c.name;
}

TEST(SshEventParser, ProxyFailureKeepsTheLastTenUndecidedLines) {
  std::vector<std::string> lines{"debug1: Executing proxy command: exec nc relay 22"};
  for (int i = 1; i <= 12; ++i) lines.push_back("line " + std::to_string(i));
  lines.push_back("debug1: some debug line");
  lines.push_back("kex_exchange_identification: Connection closed by remote host");
  // After the proxy failure has been reported, nothing further is: neither this refusal, which
  // would otherwise be an event, nor the second proxy command with its own output and closing
  // line.
  lines.push_back("ssh: connect to host x port 22: Connection refused");
  lines.push_back("debug1: Executing proxy command: exec nc other 22");
  lines.push_back("x");
  lines.push_back("kex_exchange_identification: Connection closed by remote host");
  std::vector<std::string> kept;
  for (int i = 3; i <= 12; ++i) kept.push_back("line " + std::to_string(i));
  EXPECT_EQ(feedAll(lines), std::vector<SshEvent>{error(se::ProxyCommandFailed{"exec nc relay 22", kept})});
}

TEST(SshEventParser, ClosingWithoutProxyOutputIsARefusal) {
  // The proxy printed nothing before the connection closed, so there is no output to show and the
  // plain refusal is reported.
  EXPECT_EQ(feedAll({"debug1: Executing proxy command: exec nc relay 22",
                     "kex_exchange_identification: Connection closed by remote host"}),
            std::vector<SshEvent>{error(se::ConnectionRefused{})});
  // Here an empty line was printed, but the closing line lacks the "kex_exchange_identification"
  // prefix, and that form stays a refusal even with a proxy.
  EXPECT_EQ(feedAll({"debug1: Executing proxy command: exec nc relay 22", "", "Connection closed by remote host"}),
            std::vector<SshEvent>{error(se::ConnectionRefused{})});
  // An empty line counts as proxy output and is enough for a proxy failure. Text from before the
  // proxy command is not part of it.
  EXPECT_EQ(feedAll({"undecided before the proxy", "debug1: Executing proxy command: p", "",
                     "kex_exchange_identification: Connection closed by remote host"}),
            std::vector<SshEvent>{error(se::ProxyCommandFailed{"p", {""}})});
}

TEST(SshEventParser, FlowEmitsInLineOrder) {
  // The flow has to behave like feeding line by line: "noise" produces no element, and the two
  // events around it keep their order.
  auto lines = quill::runtime::FlowOf<std::string>({"debug1: Authenticating to h as 'u'", "noise", "Permission denied"});
  auto body = [&]() -> quill::runtime::Task<std::vector<SshEvent>> {
    co_return co_await SshEventParser::toEventFlow(lines).ToList();
  };
  EXPECT_EQ(quill::runtime::RunBlocking(body),
            (std::vector<SshEvent>{ssh_event::AuthenticationStarted{"h", "u"}, ssh_event::AuthenticationFailed{}}));
}

}  // namespace
}  // namespace app::daemon::openssh::impl
