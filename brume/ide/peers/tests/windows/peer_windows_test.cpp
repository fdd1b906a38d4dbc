// The peer sockets on Windows: who a peer process is (token, image, hash, ancestry through Toolhelp),
// the opening's checks and clean-up, and, where Winsock has AF_UNIX, the handshake on a real socket.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <vector>
#include <string>

#include "brume/ide/core/platform/session_sockets_windows.h"
#include "brume/ide/core/private_files.h"
#include "brume/ide/json/value.h"
#include "brume/ide/peers/peer_io.h"
#include "brume/ide/peers/peer_process.h"
#include "brume/ide/peers/peer_server.h"
#include "brume/ide/peers/unix_socket.h"
#include "brume/ide/tests/windows/loopback_pair.h"
#include "brume/ide/tests/windows/windows_test_support.h"

namespace brume::peers {
namespace {

using core::windows_tests::system_program;
using core::windows_tests::TempDirectory;
using core::windows_tests::utf8;
using core::windows_tests::WaitingChild;
using core::windows_tests::widen;

// A FILETIME counts 100 ns ticks from 1601 in two 32-bit halves, joined here into one number.
// Process start times are compared with it, so it has to be in the same unit. The precise clock is
// read because the coarse one moves in timer steps and could place the reading before the start of
// a child created a moment ago.
int64_t filetime_now() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  return int64_t((uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

// Stands in for what a socket would report about its peer. The process must already run when this
// is called: the reading time is taken now and has to lie after its start. If the start ticks
// cannot be read, `process` stays unset.
PeerCredentials credentials_of(uint32_t pid) {
  PeerCredentials c;
  c.outcome = PeerCredentials::Outcome::Ok;
  c.peer_pid = pid;
  c.same_user = true;
  c.read_time = filetime_now();
  if (auto start = process_start_ticks(pid)) c.process = ProcessRecord{pid, *start};
  return c;
}

// The three replies differ from one another, so a reply read in a test tells which case produced
// it. Fields not set here keep their defaults, such as the read timeout that one test shortens.
SocketOptions options_with_prefix(const std::string& prefix) {
  SocketOptions s;
  s.directory_prefix = prefix;
  s.busy_reply = R"({"busy":true})";
  s.no_request_reply = R"({"noRequest":true})";
  s.no_handshake_reply = R"({"noHandshake":true})";
  return s;
}

TEST(PeerIdentityWindows, AChildOfThisProcessIsKnownWithItsImageAndHash) {
  const std::wstring program = system_program(L"cmd.exe");
  // `more` waits for input, so the child stays alive while its token, image and parent are read.
  WaitingChild child(program, L"/c more");
  const IdentityReader with_ancestry{int64_t(GetCurrentProcessId()), true};
  const PeerIdentity id = with_ancestry.read(credentials_of(child.pid()));
  EXPECT_TRUE(id.grantable);
  EXPECT_EQ(id.pid, int64_t(child.pid()));
  ASSERT_TRUE(id.executable_path);
  // Windows paths ignore case, and the image path may come back spelled differently from the one
  // that was started. The comparison is therefore ordinal with the ignore-case flag set.
  EXPECT_TRUE(CompareStringOrdinal(widen(*id.executable_path).c_str(), -1, program.c_str(), -1, TRUE) == CSTR_EQUAL)
      << *id.executable_path;
  ASSERT_TRUE(id.binary_hash);
  // Hashes the path that the identity itself reports, so path and hash are shown to belong to the
  // same file.
  EXPECT_EQ(id.binary_hash, hash_file(*id.executable_path).hash);
  EXPECT_TRUE(id.spawned_by_ide);
  EXPECT_TRUE(id.known_interpreter) << "cmd is a script interpreter";
  // Pins the whole JSON text, including the order of the keys. The path goes through json::write
  // because its backslashes must be escaped. `argumentsKnown` is false with an empty list, while
  // `argumentFilesKnown` is true.
  EXPECT_EQ(json::write(identity_json(id)),
            R"({"argumentFileHashes":{},"argumentFilesKnown":true,"arguments":[],"argumentsKnown":false,"binaryHash":")" +
                *id.binary_hash + R"(","codeSignature":null,"executablePath":)" + json::write(json::Value(*id.executable_path)) +
                R"(,"grantable":true,"knownInterpreter":true,"pid":)" + std::to_string(child.pid()) +
                R"(,"programSignature":null,"spawnedByIde":true})");

  // The same child read with the ancestry flag off: `spawned_by_ide` is then false although the
  // parent has not changed.
  const IdentityReader without_ancestry{int64_t(GetCurrentProcessId()), false};
  EXPECT_FALSE(without_ancestry.read(credentials_of(child.pid())).spawned_by_ide);
  EXPECT_FALSE(with_ancestry.read(credentials_of(GetCurrentProcessId())).spawned_by_ide) << "the IDE itself is no child";
}

TEST(PeerIdentityWindows, AProcessNewerThanTheReadingGivesTheEmptyIdentity) {
  WaitingChild child(system_program(L"cmd.exe"), L"/c more");
  const IdentityReader reader{int64_t(GetCurrentProcessId()), true};
  // The start ticks stay the real ones and just the reading time is moved, so the order of the two
  // is the one thing that can empty the identity.
  PeerCredentials early = credentials_of(child.pid());
  early.read_time = 116444736000000000LL;  // 1970: before the child started, as for a reused pid
  const PeerIdentity reused = reader.read(early);
  EXPECT_EQ(reused.pid, -1);
  EXPECT_FALSE(reused.grantable);
  EXPECT_FALSE(reused.executable_path);

}

TEST(PeerIdentityWindows, FilesHashWithinTheirLimit) {
  TempDirectory dir(L"brume-peer-hash-");
  const std::string empty = dir.join("empty");
  const std::string ten = dir.join("ten");
  core::windows_tests::put_file(empty, "");
  core::windows_tests::put_file(ten, "0123456789");
  // The SHA-256 of no bytes: an empty file has a hash like any other and does not count as
  // unreadable.
  EXPECT_EQ(hash_file(empty).hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The limit is inclusive: ten bytes under a limit of 10 are hashed, and under the limit of 9
  // below they are not.
  EXPECT_EQ(hash_file(ten, 10).hash, "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882");
  // A file over its limit gives neither hash nor error, which keeps it apart from the missing
  // file, where `error` is set.
  const FileHash over = hash_file(ten, 9);
  EXPECT_FALSE(over.hash);
  EXPECT_FALSE(over.error);
  const FileHash missing = hash_file(dir.join("missing"));
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->kind, core::IoKind::NotFound);
}

TEST(PeerSocketWindows, AnOpeningWithoutAUsableDirectoryFailsAndCreatesNothing) {
  TempDirectory base(L"brume-peer-open-");
  const SocketOptions options = options_with_prefix("brume-peer-");
  struct Case {
    std::string path;
    std::string text;
  };
  const std::string missing = base.join("missing");
  // The first path has no separator and so no parent. The second has a parent that does not exist,
  // and its message ends in system text that varies, so the expected text stops at the colon.
  for (const Case& c : {Case{"peer.sock", "the socket path peer.sock has no directory"},
                        Case{missing + "\\peer.sock", "cannot read " + missing + ": "}}) {
    auto opened = open_peer_socket(c.path, options);
    ASSERT_TRUE(std::holds_alternative<core::IoError>(opened)) << c.path;
    // rfind with position 0 can match at the very start alone, which makes this a test for a
    // prefix.
    EXPECT_EQ(std::get<core::IoError>(opened).text.rfind(c.text, 0), 0u) << std::get<core::IoError>(opened).text;
  }
  // The parent named in the second case must not have been created on the way to the error.
  EXPECT_TRUE(TempDirectory::names(base.wide()).empty());
}

// Wine has no AF_UNIX: the opening then fails at the bind and cleans up like any failed opening.
TEST(PeerSocketWindows, AFailedOrClosedSocketTakesItsPrefixedDirectoryAlong) {
  TempDirectory base(L"brume-peer-open-");
  // The name starts with the prefix given in the options below, which marks the directory as one
  // to remove together with its socket.
  const std::string dir = base.join("brume-peer-1-abcdefgh");
  ASSERT_TRUE(CreateDirectoryW(widen(dir).c_str(), nullptr));
  const std::string path = dir + "\\peer.sock";
  // An ordinary file sits where the socket is to go, so the opening has to deal with a leftover
  // first.
  core::windows_tests::put_file(path, "stale");
  auto opened = open_peer_socket(path, options_with_prefix("brume-peer-"));
  // Both outcomes are accepted, since it depends on the system whether the bind works. The check
  // after the branches holds for both: a failed opening and a closed server leave the base
  // directory empty.
  if (auto* e = std::get_if<core::IoError>(&opened)) {
    EXPECT_EQ(e->text.rfind("cannot bind " + path + ": ", 0), 0u) << e->text;
  } else {
    close_peer_socket(std::get<std::shared_ptr<PeerSocketServer>>(opened));
  }
  EXPECT_TRUE(TempDirectory::names(base.wide()).empty()) << "the stale file and the directory are gone";
}

// A connected loopback TCP pair: the peer server's socket I/O below the AF_UNIX family, which Wine
// lacks. The server's end is non-blocking, as an accepted peer connection is.
struct TcpPair : core::windows_tests::LoopbackPair {
  // Owns the accepted handle. Once the last share is dropped the connection ends, and that is what
  // lets read_to_end return.
  std::shared_ptr<Socket> server;
  TcpPair() {
    u_long on = 1;
    EXPECT_EQ(ioctlsocket(accepted, FIONBIO, &on), 0);
    server = std::make_shared<Socket>(NativeSocket(accepted));
  }
  // ASSERT_EQ leaves just this method, so after a short send the test goes on and fails at its
  // next read.
  void send_text(const std::string& text) const { ASSERT_EQ(::send(client, text.data(), int(text.size()), 0), int(text.size())); }
  // What the client reads until the server's end closes.
  std::string read_to_end() const {
    std::string all;
    char chunk[4096];
    // A receive gives 0 when the other end has closed and a negative value on an error. Both end
    // the loop, so a reset connection reads like a closed one, with the bytes that came before it.
    for (int n; (n = ::recv(client, chunk, sizeof chunk, 0)) > 0;) all.append(chunk, size_t(n));
    return all;
  }
};

// Nothing is bound at this path; it serves as the name that the log entries repeat. Ancestry is
// off, so these tests do not depend on the process tree.
std::shared_ptr<PeerSocketServer> server_for(const SocketOptions& options) {
  return std::make_shared<PeerSocketServer>("C:\\peer\\peer.sock", options, IdentityReader{int64_t(GetCurrentProcessId()), false});
}

// Copies the texts under the server's mutex, which guards the log. It takes the lock itself, so a
// test that also looks at guarded fields copies the log first and locks afterwards.
std::vector<std::string> log_texts(PeerSocketServer& server) {
  std::lock_guard lock(server.mutex);
  std::vector<std::string> out;
  for (const auto& entry : server.logs) out.push_back(entry.text);
  return out;
}

TEST(PeerIoWindows, LinesAreReadAcrossWritesWithoutTheirCarriageReturnsAndWithinTheirLimit) {
  TcpPair pair;
  SocketOptions options = options_with_prefix("p");
  auto server = server_for(options);
  LineReader reader(*server, pair.server->fd());
  // The first line arrives in two sends, and the second send carries several lines at once. One
  // reader must therefore serve all reads of the connection, because bytes behind a newline wait
  // in it for the next call.
  pair.send_text("a\rb");
  pair.send_text("\n  x  \r\n123456789\nrest");
  struct Case {
    uint64_t limit;
    std::optional<std::string> line;
  };
  // `a\rb` becomes `ab`, and `  x  \r` loses its blanks and becomes `x`. The nine digits exceed
  // the limit of 8 and give a PeerLine without a line, not an error. `rest` has no newline and is
  // not asked for.
  for (const Case& c : {Case{8, "ab"}, Case{8, "x"}, Case{8, std::nullopt}}) {
    auto read = reader.read(c.limit);
    ASSERT_TRUE(std::holds_alternative<PeerLine>(read)) << std::get<core::IoError>(read).text;
    EXPECT_EQ(std::get<PeerLine>(read).line, c.line);
    EXPECT_TRUE(std::get<PeerLine>(read).writer_pids.empty()) << "the receive of Windows names no writer";
  }
  // Exactly one entry: the over-long line is logged once and the two good lines leave no trace.
  EXPECT_EQ(log_texts(*server), std::vector<std::string>{"A line on C:\\peer\\peer.sock is longer than 8 bytes"});
}

TEST(PeerIoWindows, AReadEndsAtItsDeadlineOrWhenTheServerStops) {
  TcpPair pair;
  SocketOptions options = options_with_prefix("p");
  // Short, because the client sends nothing and the read has to run into its deadline.
  options.read_timeout_ms = 100;
  auto server = server_for(options);
  LineReader reader(*server, pair.server->fd());
  auto late = reader.read(8192);
  ASSERT_TRUE(std::holds_alternative<core::IoError>(late));
  EXPECT_EQ(std::get<core::IoError>(late).kind, core::IoKind::TimedOut);
  EXPECT_EQ(std::get<core::IoError>(late).text, "no byte came before the deadline");
  auto stopping = server_for(options_with_prefix("p"));  // reads wait 5 s
  // Set before the read begins. The connection is still open and silent, so a reader that ignored
  // the flag would end with the deadline's text instead of this one.
  stopping->stop.store(true);
  auto closed = LineReader(*stopping, pair.server->fd()).read(8192);
  ASSERT_TRUE(std::holds_alternative<core::IoError>(closed));
  EXPECT_EQ(std::get<core::IoError>(closed).text, "the socket is closed");
}

TEST(PeerIoWindows, AWriteToAPeerThatReadsNothingEndsAfterTheTimeWithoutProgress) {
  TcpPair pair;
  std::atomic<bool> stop{false};
  EXPECT_EQ(write_all_by_deadline(pair.server->fd(), "hello\n", 1000, stop).outcome, WriteOutcome::Written);
  char got[6];
  // Takes all six bytes of the first write, so the flood below starts with nothing left unread.
  ASSERT_EQ(::recv(pair.client, got, 6, MSG_WAITALL), 6);
  // 64 MiB is meant to exceed what the socket buffers of both ends take up. With a client that
  // reads nothing, the write must then stall partway.
  const std::string flood(64 * 1024 * 1024, 'x');
  EXPECT_EQ(write_all_by_deadline(pair.server->fd(), flood, 200, stop).outcome, WriteOutcome::NotInTime);
  stop.store(true);
  // The buffers are still full and the time allowed is a minute, so a prompt return can come from
  // the stop flag alone. It is reported as Failed, unlike the NotInTime above.
  const WriteResult stopped = write_all_by_deadline(pair.server->fd(), flood, 60000, stop);
  EXPECT_EQ(stopped.outcome, WriteOutcome::Failed);
  EXPECT_EQ(stopped.error.text, "the socket is closed");
}

TEST(PeerProtocolWindows, AConnectionWhosePeerWinsockCannotNameIsClosedWithALogEntry) {
  TcpPair pair;
  auto server = server_for(options_with_prefix("p"));
  // Runs on the test's own thread, so the connection has been dealt with when the call returns. A
  // TCP socket has no AF_UNIX peer process to ask for, which makes reading the credentials fail.
  serve_peer_connection(server, pair.server);
  // Must come before read_to_end: while a share is left the connection stays open, and the
  // client's receive would block without end.
  pair.server.reset();  // the connection's last share
  EXPECT_EQ(pair.read_to_end(), "") << "no reply line, the connection just ends";
  const auto logs = log_texts(*server);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("Could not read the peer credentials on C:\\peer\\peer.sock: ", 0), 0u) << logs[0];
  std::lock_guard lock(server->mutex);
  EXPECT_TRUE(server->connections.empty()) << "the connection left the table";
  EXPECT_EQ(server->served, 0u);
}

// Skips where Winsock has no AF_UNIX stream sockets (Wine).
bool unix_sockets_missing(std::string& why) {
  // Creating a real socket answers the question directly, with no look at version numbers. `why`
  // is written just when the answer is true.
  auto probe = core::windows_backend::unix_socket_new();
  if (auto* e = std::get_if<core::IoError>(&probe)) {
    why = "no AF_UNIX sockets here: " + e->text;
    return true;
  }
  return false;
}

std::shared_ptr<PendingPeerRequest> next_request(PeerSocketServer& server) {
  std::unique_lock lock(server.mutex);
  // The predicate is tested before the first wait, so a request queued earlier is found at once.
  // The wait gives up the mutex, which lets the serving thread queue the request. After 30 s the
  // result is null and the test fails instead of hanging.
  server.event_signal.wait_for(lock, std::chrono::seconds(30), [&] { return !server.pending.empty(); });
  if (server.pending.empty()) return nullptr;
  auto request = server.pending.front();
  server.pending.pop_front();
  return request;
}

TEST(PeerSocketWindows, AHandshakeOnARealSocketQueuesTheRequestWithItsPeer) {
  std::string why;
  if (unix_sockets_missing(why)) GTEST_SKIP() << why;
  TempDirectory base(L"brume-peer-live-");
  const std::string dir = base.join("brume-peer-live");
  // The call returns an error or nothing, so false means that the directory was created.
  ASSERT_FALSE(core::create_private_directory(dir));
  const std::string path = dir + "\\peer.sock";
  auto opened = open_peer_socket(path, options_with_prefix("brume-peer-"));
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<PeerSocketServer>>(opened)) << std::get<core::IoError>(opened).text;
  auto server = std::get<std::shared_ptr<PeerSocketServer>>(opened);
  // The access list is checked on the socket file itself, not just on the directory that holds it.
  core::windows_tests::expect_owner_only(widen(path), 0x13019F);
  auto connected = unix_connect(path, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<Socket>>(connected));
  const SOCKET client = SOCKET(std::get<std::shared_ptr<Socket>>(connected)->fd());
  // The client speaks first. The newline ends the line, and without it the server would go on
  // waiting for the rest.
  const std::string opener = "{\"proto\":\"local-peer\",\"v\":2}\n";
  ASSERT_EQ(::send(client, opener.data(), int(opener.size()), 0), int(opener.size()));
  std::string greeting;
  // Reads byte by byte, so nothing behind the newline is taken from the stream by mistake.
  char c;
  while (::recv(client, &c, 1, 0) == 1 && c != '\n') greeting += c;
  const std::string start = R"({"proto":"local-peer","v":2,"nonce":")";
  ASSERT_EQ(greeting.rfind(start, 0), 0u) << greeting;
  // The assertion above guarantees that `greeting` is at least as long as `start`; substr would
  // throw otherwise. The comparison below then proves that the nonce has exactly 22 characters and
  // that nothing follows the closing brace.
  const std::string nonce = greeting.substr(start.size(), 22);
  EXPECT_EQ(greeting, start + nonce + "\"}");
  // Sends the server's nonce back and wraps the request proper, which the server hands on without
  // its envelope as `{"a":1}`.
  const std::string envelope = R"({"nonce":")" + nonce + R"(","request":{"a":1}})" "\n";
  ASSERT_EQ(::send(client, envelope.data(), int(envelope.size()), 0), int(envelope.size()));
  auto request = next_request(*server);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->request, R"({"a":1})");
  // The test is its own peer, so the pid read from the socket must be that of this process.
  EXPECT_EQ(request->credentials.peer_pid, GetCurrentProcessId());
  EXPECT_TRUE(request->credentials.same_user);
  EXPECT_TRUE(peer_write_line(*request, "bye"));
  // Lets go of the request before the server closes, so the test holds on to nothing of the
  // connection when the directory has to disappear.
  request.reset();
  close_peer_socket(server);
  EXPECT_TRUE(TempDirectory::names(base.wide()).empty());
}

}  // namespace
}  // namespace brume::peers
