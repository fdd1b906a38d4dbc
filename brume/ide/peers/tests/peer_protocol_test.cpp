// The local peer protocol on a real socket: the test process is the IDE, its threads and forked
// children are the peers.
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <thread>

#include "brume/ide/json/reader.h"
#include "brume/ide/peers/peer_io.h"
#include "brume/ide/peers/tests/peer_harness.h"

namespace brume::peers::testing {
namespace {

using Protocol = PeerServerFixture;

// Stops right after the details key; each test adds the details object and the closing brace.
const std::string kBadOpener =
    R"({"proto":"local-peer","v":2,"error":"BAD_OPENER","message":"the opener names the handshake, but not version 2","hint":"Write {\"proto\":\"local-peer\",\"v\":2} as the first line.","details":)";
const std::string kBadNonce =
    R"({"proto":"local-peer","v":2,"error":"BAD_NONCE","message":"the envelope does not carry the nonce of the greeting","hint":"Read the greeting first, and write its nonce in the envelope: {\"nonce\":\"<nonce>\",\"request\":{...}}.","details":)";

TEST_F(Protocol, GreetingNonceAndEnvelopeRequestText) {
  open(test_options());
  PeerClient a(path), b(path);
  const std::string n1 = a.handshake(), n2 = b.handshake();
  EXPECT_TRUE(std::regex_match(n1, std::regex("[A-Za-z0-9_-]{22}"))) << n1;
  EXPECT_NE(n1, n2);
  // The line feed is a literal of its own, since a raw string would send a backslash and an n.
  a.write(R"({"nonce":")" + n1 + R"(","request":{"a":1}})" "\n");
  auto first = next_request();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->request, R"({"a":1})");
  EXPECT_FALSE(first->legacy);
  b.write(R"({"request": [1, 2], "nonce":")" + n2 + "\"}\r\n");
  auto second = next_request();
  ASSERT_TRUE(second);
  // The request is the member's text as the peer wrote it, with the space after the comma kept.
  // The order of the members and a carriage return before the line feed make no difference.
  EXPECT_EQ(second->request, "[1, 2]");
  EXPECT_EQ(second->credentials.peer_pid, static_cast<uint32_t>(::getpid()));
}

TEST_F(Protocol, OpenersOfOtherVersionsGetBadOpenerWithoutLog) {
  open(test_options());
  // The details repeat the version as it was written, and null stands for a missing one. Neither
  // 2.0 nor the string "2" passes for the number 2.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"proto":"local-peer","v":1})", R"({"requestVersion":1,"supportedVersion":2})"},
      {R"({"proto":"local-peer"})", R"({"requestVersion":null,"supportedVersion":2})"},
      {R"({"proto":"local-peer","v":2.0})", R"({"requestVersion":2.0,"supportedVersion":2})"},
      {R"({"proto":"local-peer","v":"2"})", R"({"requestVersion":"2","supportedVersion":2})"},
  };
  for (auto [opener, details] : cases) {
    PeerClient c(path);
    c.write(std::string(opener) + "\n");
    EXPECT_EQ(c.line(), kBadOpener + details + "}") << opener;
    EXPECT_EQ(c.line(), "<eof>");
  }
  // Comparing the whole log shows that the four refusals added nothing to the entry made on
  // opening.
  EXPECT_EQ(log_texts(), std::vector<std::string>{"Local peer socket listening at " + path});
}

TEST_F(Protocol, NonOpenersAreRefusedOrTakenAsLegacyRequests) {
  // The first line fails on letter case alone, the second on the missing proto. Without legacy
  // mode all four get the no-handshake reply; with it the same lines arrive as requests, stripped
  // of the white space around them.
  const char* lines[] = {R"({"proto":"Local-Peer","v":2})", R"({"v":2})", "hello", "[1]"};
  open(test_options());
  for (const char* l : lines) {
    PeerClient c(path);
    c.write(std::string(l) + "\n");
    EXPECT_EQ(c.line(), R"({"noHandshake":true})") << l;
  }
  close_peer_socket(server);
  auto options = test_options();
  options.legacy = true;
  open(options);
  for (const char* l : lines) {
    PeerClient c(path);
    c.write("  " + std::string(l) + "\r\n");
    auto r = next_request();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->request, l);
    EXPECT_TRUE(r->legacy);
  }
}

TEST_F(Protocol, EnvelopesWithoutTheNonceGetBadNonce) {
  open(test_options());
  // hasNonce says whether the envelope has a nonce that is a string, not whether it matches: the
  // row of As counts, the number 5 does not. An array is no envelope even when an object inside it
  // has a nonce.
  const std::pair<std::string, const char*> cases[] = {
      {R"({"nonce":"AAAAAAAAAAAAAAAAAAAAAA","request":{}})", R"({"envelopeIsJsonObject":true,"hasNonce":true})"},
      {R"({"nonce":5,"request":{}})", R"({"envelopeIsJsonObject":true,"hasNonce":false})"},
      {"not json", R"({"envelopeIsJsonObject":false,"hasNonce":false})"},
      {R"([{"nonce":"x"}])", R"({"envelopeIsJsonObject":false,"hasNonce":false})"},
  };
  for (const auto& [envelope, details] : cases) {
    PeerClient c(path);
    // The nonce is dropped on purpose, but the handshake has to happen: without it the envelope
    // would be read as the opener.
    c.handshake();
    c.write(envelope + "\n");
    EXPECT_EQ(c.line(), kBadNonce + details + "}") << envelope;
  }
  // Unlike a bad opener, a bad nonce is logged. The test waits for the entry rather than expecting
  // it to be there once the reply has come.
  EXPECT_NE(wait_log("the envelope does not carry the nonce of the greeting"), "");
}

TEST_F(Protocol, MissingRequestsGetNoRequestReply) {
  open(test_options());
  {
    // Four ways to send no request end in the same reply: an envelope without the member, a blank
    // envelope, an end of input after the greeting, and a blank first line. The last is not
    // answered with the no-handshake reply, although legacy mode is off.
    PeerClient c(path);
    const std::string nonce = c.handshake();
    c.write(R"({"nonce":")" + nonce + "\"}\n");
    EXPECT_EQ(c.line(), R"({"noRequest":true})");
  }
  {
    PeerClient c(path);
    c.handshake();
    c.write("   \n");
    EXPECT_EQ(c.line(), R"({"noRequest":true})");
  }
  {
    PeerClient c(path);
    c.handshake();
    ::shutdown(c.fd(), SHUT_WR);
    // Just the writing half was shut down, so the server sees the end of input while the reply can
    // still be read.
    EXPECT_EQ(c.line(), R"({"noRequest":true})");
  }
  {
    PeerClient c(path);
    c.write("\n");
    EXPECT_EQ(c.line(), R"({"noRequest":true})");
  }
}

TEST_F(Protocol, NullNoRequestReplyWritesNothing) {
  auto options = test_options();
  // With no reply set, the server closes the connection without a byte, so the client finds the
  // end of the stream at once.
  options.no_request_reply.reset();
  open(options);
  PeerClient c(path);
  c.write(" \t\n");
  EXPECT_EQ(c.line(), "<eof>");
}

TEST_F(Protocol, RequestLimitHoldsExactlyAndRefusesOneByteMore) {
  auto options = test_options();
  options.legacy = true;
  options.max_request_bytes = 64;
  open(options);
  {
    PeerClient c(path);
    // The line ending does not count towards the limit: 66 bytes are sent, and the 64 before the
    // carriage return just fit.
    c.write(std::string(64, 'x') + "\r\n");
    auto r = next_request();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->request.size(), 64u);
  }
  {
    PeerClient c(path);
    c.write(std::string(65, 'x') + "\n");
    EXPECT_EQ(c.line(), R"({"noRequest":true})");
    EXPECT_EQ(wait_log("is longer"), "A line on " + path + " is longer than 64 bytes");
  }
  {
    // The envelope may be 256 bytes longer than a first line.
    auto other_options = options;
    other_options.legacy = false;
    close_peer_socket(server);
    open(other_options);
    PeerClient c(path);
    const std::string nonce = c.handshake();
    std::string envelope = R"({"nonce":")" + nonce + R"(","request":")";
    // The text so far is 45 characters with a nonce of 22, so 273 fillers and the 2 closing
    // characters make 320. The request inside is then 275 bytes with its quotes, far over 64, and
    // still accepted: in this mode the limit holds for the whole line, not for the request.
    envelope += std::string(64 + 256 - envelope.size() - 2, 'y') + "\"}";
    ASSERT_EQ(envelope.size(), 320u);
    c.write(envelope + "\n");
    ASSERT_TRUE(next_request());
  }
}

TEST_F(Protocol, CarriageReturnsAnywhereAreDropped) {
  auto options = test_options();
  options.legacy = true;
  open(options);
  PeerClient c(path);
  // The carriage return stands in the middle of the line, so trimming the ends would not remove
  // it.
  c.write("a\rb\n");
  auto r = next_request();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->request, "ab");
}

TEST_F(Protocol, SilentPeerTimesOutWithALogEntry) {
  auto options = test_options();
  options.read_timeout_ms = 100;
  open(options);
  PeerClient c(path);
  // A peer that sends nothing gets no reply before the close, not even the no-request reply that a
  // blank line earns.
  EXPECT_EQ(c.line(), "<eof>");
  EXPECT_EQ(wait_log("deadline"),
            "Local peer closed the connection to " + path + ": no byte came before the deadline");
}

TEST_F(Protocol, BusyReplyWhileTheOnlyHandlerIsTaken) {
  auto options = test_options();
  options.legacy = true;
  options.max_handlers = 1;
  open(options);
  PeerClient first(path);
  first.write("one\n");
  // Taking the request off the queue does not free the handler; the slot stays taken for as long
  // as queued holds the request.
  auto queued = next_request();
  ASSERT_TRUE(queued);
  {
    PeerClient second(path);
    // The busy reply comes before the second client has written anything, so a refused peer need
    // not send its opener first.
    EXPECT_EQ(second.line(), R"({"busy":true})");
  }
  // Answering does not end the connection. The client reads the answer now and the end of the
  // stream after the request is dropped.
  EXPECT_TRUE(peer_write_line(*queued, "answer"));
  EXPECT_EQ(first.line(), "answer");
  queued.reset();  // the channel drops the request: the slot is free again
  EXPECT_EQ(first.line(), "<eof>");
  PeerClient third(path);
  third.write("three\n");
  auto served = next_request();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->request, "three");
}

TEST_F(Protocol, EnvelopeWrittenByAChildIsPeerChanged) {
  open(test_options());
  PeerClient c(path);
  const std::string nonce = c.handshake();
  // Built before the fork, so that the child need not allocate. The child has only the forking
  // thread, and a lock held by another thread at that moment would stay locked in it.
  const std::string envelope = R"({"nonce":")" + nonce + R"(","request":{}})" "\n";
  const pid_t child = ::fork();
  // The child writes through the socket it inherited, so the line comes over the right connection
  // from the wrong process. It leaves with _exit, as a return would run the rest of the test and
  // the fixture's cleanup a second time.
  if (child == 0) {
    ::send(c.fd(), envelope.data(), envelope.size(), MSG_NOSIGNAL);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::string reply = c.line();
  const std::string me = std::to_string(::getpid()), them = std::to_string(child);
  // The nonce in the envelope is the right one, so the refusal rests on the writer's pid alone.
  // connectedPid is the test process, which made the connection and wrote the opener.
  EXPECT_EQ(reply,
            R"({"proto":"local-peer","v":2,"error":"PEER_CHANGED","message":"another process wrote the opener or the envelope, or the client ran another program after the connect","hint":"Write the opener and the envelope from the process that connected. Do not run exec, and do not let a child process write to the socket.","details":{"step":"envelope","reason":"the writer pids [)" +
                them + "] of the line are not the pid " + me + R"( that connected","connectedPid":)" + me +
                R"(,"writerPids":[)" + them + "]}}");
  EXPECT_NE(wait_log("at the envelope"), "");
}

TEST_F(Protocol, LegacyLineFromAChildIsRefusedSilently) {
  auto options = test_options();
  options.legacy = true;
  open(options);
  PeerClient c(path);
  const pid_t child = ::fork();
  if (child == 0) {
    ::send(c.fd(), "req\n", 4, MSG_NOSIGNAL);
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  // A legacy peer has made no handshake, so it gets no PEER_CHANGED answer; the reason goes to the
  // log alone.
  EXPECT_EQ(c.line(), "<eof>");
  EXPECT_NE(wait_log("Closed a connection to " + path + ": the writer pids [" + std::to_string(child)), "");
}

TEST_F(Protocol, LinesSplitAcrossWritesAndTwoLinesInOneWrite) {
  auto options = test_options();
  open(options);
  PeerClient c(path);
  // The first write ends in the middle of a string and without a line feed, so the server has to
  // keep the piece until the rest arrives.
  c.write("{\"proto\":\"local-");
  c.write("peer\",\"v\":2}\n");
  const std::string greeting = c.line();
  ASSERT_EQ(greeting.size(), std::string(R"({"proto":"local-peer","v":2,"nonce":""})").size() + 22);
  // The greeting is 39 characters without the nonce and 61 with it. Going back 24 from the end,
  // over the closing quote and brace and the 22 of the nonce, gives index 37.
  const std::string nonce = greeting.substr(greeting.size() - 24, 22);
  c.write(R"({"nonce":")" + nonce + R"(","request":"x"})" "\n");
  auto r = next_request();
  ASSERT_TRUE(r);
  // A request that is a JSON string keeps its quotes, because the text of the value is handed on,
  // not its content.
  EXPECT_EQ(r->request, R"("x")");
}

TEST(PeerLine, DecodesLossilyAndTrimsUnicodeWhiteSpace) {
  EXPECT_EQ(finish_peer_line("  x  "), "x");
  // A no-break space in front and an ideographic space behind are trimmed like ASCII blanks.
  EXPECT_EQ(finish_peer_line("\xC2\xA0" "x" "\xE3\x80\x80"), "x");
  // The byte FF is not valid UTF-8 and turns into U+FFFD, three bytes long. The literals are split
  // because a hex escape would take the b that follows as another digit.
  EXPECT_EQ(finish_peer_line("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A line of nothing but white space gives no value rather than an empty string, so a blank line
  // can be told from a request.
  EXPECT_EQ(finish_peer_line(" \t "), std::nullopt);
}

TEST_F(Protocol, LogQueueKeeps256AndCountsTheRest) {
  open(test_options());
  {
    std::lock_guard lock(server->mutex);
    // Drops the entry made on opening, so the counts start from zero: of 300 entries 256 are kept
    // and 44 counted as dropped.
    server->logs.clear();
  }
  for (int i = 0; i < 300; ++i) post_peer_log(*server, 0, "entry");
  {
    std::lock_guard lock(server->mutex);
    EXPECT_EQ(server->logs.size(), 256u);
    EXPECT_EQ(server->dropped_logs, 44u);
  }
  close_peer_socket(server);
  // The queue is still full, so an open server would count this entry as the 45th dropped. After
  // the close it is neither queued nor counted.
  post_peer_log(*server, 0, "late");
  std::lock_guard lock(server->mutex);
  EXPECT_EQ(server->dropped_logs, 44u);
  EXPECT_EQ(server->logs.size(), 256u);
}

}  // namespace
}  // namespace brume::peers::testing

namespace brume::peers::testing {
namespace {

using Server = PeerServerFixture;

TEST_F(Server, CloseRemovesTheSocketAndOnlyAPrefixedDirectory) {
  open(test_options());
  ASSERT_TRUE(std::filesystem::exists(path));
  // The socket file can be read and written by its owner and by nobody else.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  close_peer_socket(server);
  EXPECT_FALSE(std::filesystem::exists(path));
  // The directory stays because its name lacks the prefix from the options. The one made next has
  // it, so the second close removes it along with the socket.
  EXPECT_TRUE(std::filesystem::exists(dir));

  const auto prefixed = dir / "brume-peer-1";
  ASSERT_TRUE(std::filesystem::create_directory(prefixed));
  ::chmod(prefixed.c_str(), 0700);
  path = (prefixed / "s.sock").string();
  open(test_options());
  // Two threads close the same server, and either may come first. The one that finds the close
  // under way has to wait for it.
  std::thread other([&] { close_peer_socket(server); });
  close_peer_socket(server);
  // Both closers return only after the work is done.
  EXPECT_FALSE(std::filesystem::exists(prefixed));
  // Joined after the check, as an earlier join would hide a close that returned too soon in this
  // thread.
  other.join();
}

TEST_F(Server, OpeningFailuresNameThePath) {
  auto opened = open_peer_socket("bare.sock", test_options());
  ASSERT_TRUE(std::holds_alternative<core::IoError>(opened));
  EXPECT_EQ(std::get<core::IoError>(opened).text, "the socket path bare.sock has no directory");
  opened = open_peer_socket((dir / "missing" / "s.sock").string(), test_options());
  ASSERT_TRUE(std::holds_alternative<core::IoError>(opened));
  // Just the start is compared, since the system's own error text follows the colon.
  EXPECT_EQ(std::get<core::IoError>(opened).text.rfind("cannot read " + (dir / "missing").string() + ": ", 0), 0u);
  // Opening does not create a missing directory, not even on the way to the error.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  // On Linux sun_path holds 108 bytes with the ending null, so a name of 120 characters is too
  // long wherever the temporary directory lies.
  const std::string long_path = (dir / std::string(120, 'x')).string();
  opened = open_peer_socket(long_path, test_options());
  ASSERT_TRUE(std::holds_alternative<core::IoError>(opened));
  EXPECT_NE(std::get<core::IoError>(opened).text.find("too many for sun_path"), std::string::npos);
}

TEST_F(Server, ALeftoverFileIsReplacedAndAPeerAfterTheCloseIsTurnedAway) {
  { std::ofstream(path) << "stale"; }
  // bind refuses a path that already exists, so opening succeeds here only if the stale file is
  // removed first.
  open(test_options());
  PeerClient c(path);
  // The client has connected but written nothing. It has to see the end of the stream, whether or
  // not the server had got round to accepting it.
  close_peer_socket(server);
  EXPECT_EQ(c.line(), "<eof>");
}

TEST(SocketOptionsReading, DefaultsArraysAndErrors) {
  using json::parse;
  // The object form leaves out the four numbers, which take their defaults. noRequestReply may be
  // null but not absent: the first error case below is this text without it.
  auto s = read_socket_options(parse(
      R"({"directoryPrefix":"p","busyReply":"b","noRequestReply":null,"noHandshakeReply":"h","legacy":true,"checkAncestry":false})"));
  EXPECT_EQ(s.max_handlers, 8u);
  EXPECT_EQ(s.read_timeout_ms, 5000u);
  EXPECT_EQ(s.write_timeout_ms, 5000u);
  EXPECT_EQ(s.max_request_bytes, 8192u);
  EXPECT_FALSE(s.no_request_reply);
  // The array form goes by position: the four strings, legacy, checkAncestry, then up to four
  // numbers. Six elements are the least and ten the most.
  s = read_socket_options(parse(R"(["p","b","n","h",false,true])"));
  EXPECT_EQ(s.no_request_reply, "n");
  EXPECT_TRUE(s.check_ancestry);
  const std::pair<const char*, const char*> errors[] = {
      {R"({"directoryPrefix":"p","busyReply":"b","noHandshakeReply":"h","legacy":true,"checkAncestry":false})",
       "missing field `noRequestReply`"},
      {R"(["p","b","n","h",false])", "invalid length 5, expected struct SocketSpec with 10 elements"},
      {R"(["p","b","n","h",false,true,1,2,3,4,5])", "invalid length 11, expected fewer elements in array"},
      {R"(["p","b","n","h",false,true,-1])", "invalid value: integer `-1`, expected u64"},
      {R"(["p","b","n","h",false,true,null])", "invalid type: null, expected u64"},
  };
  for (auto [text, message] : errors) {
    try {
      read_socket_options(parse(text));
      // Reached when the bad text was accepted without a throw, a case that would otherwise pass
      // unnoticed.
      ADD_FAILURE() << text;
    } catch (const json::Fault& f) {
      EXPECT_EQ(f.text(), message) << text;
    }
  }
}

}  // namespace
}  // namespace brume::peers::testing
