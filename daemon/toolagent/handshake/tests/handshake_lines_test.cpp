// Handshake messages as lines over a real socket pair: the exact bytes written, the lenient reading,
// the line framing and the failures of a read.
#include "daemon/toolagent/handshake/handshake_lines.h"
#include "daemon/toolagent/handshake/socket_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace {

using namespace app::daemon::agent::handshake;
using quill::records::ValueText;

// Two connected stream sockets: the test writes raw bytes on one end, the code under test reads lines
// from the other.
struct LinePair {
  LinePair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    peer = fds[0];
    stream = std::make_unique<SocketLineStream>(fds[1]);
  }
  ~LinePair() { closePeer(); }
  // With `thenEnd`, the stream ends after the bytes (the write side is shut down).
  void send(std::string_view bytes, bool thenEnd = false) {
    // The pair's buffer is smaller than the longest fixture: the bytes go from a thread of their own.
    writers.emplace_back([fd = peer, text = std::string(bytes), thenEnd] {
      std::string_view rest = text;
      while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      if (thenEnd) ::shutdown(fd, SHUT_WR);
    });
  }
  void closePeer() {
    for (auto& w : writers) w.join();
    writers.clear();
    if (peer >= 0) ::close(peer);
    peer = -1;
  }
  std::string readAll() {
    std::string out;
    char chunk[4096];
    ssize_t n;
    while ((n = ::recv(peer, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) out.append(chunk, static_cast<size_t>(n));
    return out;
  }
  int peer = -1;
  std::unique_ptr<SocketLineStream> stream;
  std::vector<std::thread> writers;
};

std::string ReadFailure(std::string_view input) {
  LinePair pair;
  pair.send(input, true);
  try {
    const auto message = AgentHandshakeUtils::readAgentHandshakeMessage(*pair.stream);
    return "read " + ValueText(message);
  } catch (const AgentHandshakeException& e) {
    return e.what();
  }
}

TEST(HandshakeLines, SentLinesAreCompactTypeFirstAndEndInOneLineFeed) {
  LinePair pair;
  AgentHandshakeUtils::sendAgentHandshakeMessage(*pair.stream, Quit{});
  EXPECT_EQ(pair.readAll(), "{\"type\":\"quit\"}\n");
  EXPECT_EQ(std::string("{\"type\":\"quit\"}\n").size(), 16u);

  AgentHandshakeUtils::sendAgentHandshakeMessage(*pair.stream, ClientHello{{0, "20231108", "3.11.0.89454"}, {}});
  EXPECT_EQ(pair.readAll(),
            "{\"type\":\"client_hello\",\"version\":{\"number\":0,\"date\":\"20231108\",\"agentVersion\":\"3.11.0.89454\"},"
            "\"capabilities\":{}}\n");
  EXPECT_EQ(AgentHandshakeUtils::encode(UpdateYourself{{12, "d", std::nullopt}}),
            R"({"type":"update_yourself","minimalVersion":{"number":12,"date":"d"}})");
  EXPECT_EQ(AgentHandshakeUtils::encode(ClientHello{{0, "d", std::nullopt}, {"x\u00e9\n"}}),
            "{\"type\":\"client_hello\",\"version\":{\"number\":0,\"date\":\"d\"},\"capabilities\":{\"dummy\":\"x\u00e9\\n\"}}");
}

TEST(HandshakeLines, ReadingIsLenient) {
  const ServerHello hello{{0, "d", std::nullopt},
                          {{{{"ide-1"}, {"ide-2"}}, true}}};
  for (const char* line : {
           R"({"type":"server_hello","version":{"number":0,"date":"d"},"capabilities":{"concurrentConnectionsCapability":{"concurrentConnections":[{"identity":"ide-1"},{"identity":"ide-2"}],"concurrentConnectionsSupport":true}}})",
           R"({version:{number:0,date:d,agentVersion:null},capabilities:{concurrentConnectionsCapability:{concurrentConnections:[{identity:ide-1},{identity:"ide-2"}],concurrentConnectionsSupport:"true"}},type:server_hello,extra:[1,{a:b}]})",
           "  {\"type\" : \"server_hello\", \"version\":{\"number\":0,\"date\":\"d\"},\"capabilities\":{\"concurrentConnectionsCapability\":"
           "{\"concurrentConnections\":[{\"identity\":\"ide-1\"},{\"identity\":\"ide-2\"}],\"concurrentConnectionsSupport\":true}}}  ",
       }) {
    EXPECT_EQ(AgentHandshakeUtils::decodeLenient(line), AgentHandshakeMessage(hello)) << line;
  }
  EXPECT_EQ(AgentHandshakeUtils::decodeLenient(R"({"type":"check_success","x":1})"), AgentHandshakeMessage(CheckSuccess{}));
  const auto version = std::get<ClientTooOld>(
      AgentHandshakeUtils::decodeLenient(R"({"type":"client_too_old","minimalVersion":{"date":"d","number":0}})")).minimalVersion;
  EXPECT_EQ(version.agentVersion, std::nullopt);
  EXPECT_EQ(AgentHandshakeUtils::encode(ClientTooOld{version}), R"({"type":"client_too_old","minimalVersion":{"number":0,"date":"d"}})");
}

TEST(HandshakeLines, FailuresOfARead) {
  const std::string hello =
      R"({"type":"server_hello","version":{"number":0,"date":"d"},"capabilities":{"concurrentConnectionsCapability":{"concurrentConnections":[],"concurrentConnectionsSupport":false}}})";
  struct Case {
    std::string input;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"", "Remote end finished connection"},
      {"NAUTH\n", "Unauthorized connection to agent"},
      {"NAUTH " + hello + "\n", "Unauthorized connection to agent"},
      {"NAUTHORIZED", "Unauthorized connection to agent"},
      {"nauth\n", "Invalid handshake message"},
      {" NAUTH\n", "Invalid handshake message"},
      {"\n", "Invalid handshake message"},
      {R"({"type":"quit"}{"type":"quit"})" "\n", "Invalid handshake message"},
      {R"({"type":"hello"})" "\n", "Invalid handshake message"},
      {R"({"type":"Quit"})" "\n", "Invalid handshake message"},
      {R"({"type":"server_hello","version":{"number":0,"date":"d"}})" "\n", "Invalid handshake message"},
      {R"({"type":"client_too_old","minimalVersion":{"number":0}})" "\n", "Invalid handshake message"},
      {R"({"type":"client_too_old","minimalVersion":{"date":"d"}})" "\n", "Invalid handshake message"},
      {R"({"type":"client_too_old","minimalVersion":{"number":2147483648,"date":"d"}})" "\n", "Invalid handshake message"},
      {R"({"type":"quit",})" "\n", "Invalid handshake message"},
      {R"({"type":"quit"} // done)" "\n", "Invalid handshake message"},
      {R"(["quit"])" "\n", "Invalid handshake message"},
      {R"({"type":{"a":1}})" "\n", "Invalid handshake message"},
      {R"({"type":"abort"})" "\n", "Got unexpected ABORT message from remote side"},
      {"{\"type\":\"quit\"}" + std::string(AgentHandshakeUtils::kMaxLineBytes, ' ') + "\n", "Invalid handshake message"},
      {R"({"type":"quit"})", "read Quit"},
      {hello, "read ServerHello(version=AgentHandshakeVersionNumber(number=0, date=d, agentVersion=null), capabilities="
              "AgentHandshakeServerCapabilities(concurrentConnectionsCapability=AgentHandshakeConcurrentConnectionsCapability("
              "concurrentConnections=[], concurrentConnectionsSupport=false)))"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadFailure(c.input), c.expected) << c.input.substr(0, 80);
}

TEST(HandshakeLines, AnInvalidLineCarriesTheDecodingFailureAsItsCause) {
  LinePair pair;
  pair.send("{\"type\":\"nine\"}\n");
  try {
    AgentHandshakeUtils::readAgentHandshakeMessage(*pair.stream);
    FAIL();
  } catch (const AgentHandshakeException& e) {
    EXPECT_NE(e.cause(), nullptr);
  }
}

TEST(HandshakeLines, LineFraming) {
  LinePair pair;
  std::string longLine(AgentHandshakeUtils::kMaxLineBytes + 10, 'x');
  pair.send("{\"type\":\"quit\"}\r\n{\"type\":\"will_update\"}\r{\"type\":\"update_deny\"}\n" + longLine +
            "\r\n{\"type\":\"check_success\"}\r\n\xff\n{\"type\":\"quit\"}",
            true);
  auto& s = *pair.stream;
  EXPECT_EQ(AgentHandshakeUtils::readAgentHandshakeMessage(s), AgentHandshakeMessage(Quit{}));
  EXPECT_EQ(AgentHandshakeUtils::readAgentHandshakeMessage(s), AgentHandshakeMessage(WillUpdate{}));
  EXPECT_EQ(AgentHandshakeUtils::readAgentHandshakeMessage(s), AgentHandshakeMessage(UpdateDeny{}));
  EXPECT_THROW(AgentHandshakeUtils::readAgentHandshakeMessage(s), AgentHandshakeException);  // the over-long line
  EXPECT_EQ(AgentHandshakeUtils::readAgentHandshakeMessage(s), AgentHandshakeMessage(CheckSuccess{}));
  EXPECT_EQ(s.readLine(100), std::optional<std::string>("\xEF\xBF\xBD"));  // an invalid byte reads as U+FFFD
  EXPECT_EQ(AgentHandshakeUtils::readAgentHandshakeMessage(s), AgentHandshakeMessage(Quit{}));  // no terminator
  EXPECT_EQ(s.readLine(100), std::nullopt);
}

TEST(HandshakeLines, AskUserOnlyWhenAnotherConnectionCannotBeServedBeside) {
  int asked = 0;
  std::string about;
  const auto decision = [&](bool answer) {
    return [&, answer](const std::string& identity) {
      ++asked;
      about = identity;
      return answer;
    };
  };
  EXPECT_TRUE(AgentHandshakeUtils::askUserIfNeeded({{}, false}, decision(false)));
  EXPECT_TRUE(AgentHandshakeUtils::askUserIfNeeded({{{"a"}}, true}, decision(false)));
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(AgentHandshakeUtils::askUserIfNeeded({{{"a"}, {"b"}, {"c"}}, false}, decision(false)));
  EXPECT_TRUE(AgentHandshakeUtils::askUserIfNeeded({{{"x"}, {"y"}}, false}, decision(true)));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(about, "x");
}

TEST(HandshakeRecords, VersionOrderAndEquality) {
  const AgentHandshakeVersionNumber five{5, "d", std::nullopt}, three{3, "d", std::nullopt};
  EXPECT_EQ(five.compareTo(three), 1);
  EXPECT_EQ(three.compareTo(five), -1);
  const AgentHandshakeVersionNumber a{0, "d", "1"}, b{0, "d", "2"};
  EXPECT_EQ(a.compareTo(b), 0);
  EXPECT_NE(a, b);
  EXPECT_NE((AgentHandshakeVersionNumber{0, "d1", "1"}), (AgentHandshakeVersionNumber{0, "d2", "1"}));
  const AgentHandshakeException bare("m");
  EXPECT_STREQ(bare.what(), "m");
  EXPECT_EQ(bare.cause(), nullptr);
}

}  // namespace
