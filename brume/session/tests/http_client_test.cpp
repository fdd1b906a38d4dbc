/*
 * Checks the client that posts hook events to a callback server on the loopback address, with a
 * fake server on the other end. The port reaches the client through a file: the server writes its
 * port there, `HookTarget` names the file and `post_hook_event` reads it, so the file must be
 * written before the post. The result is a status with a body or an error with a text; a 404
 * counts as an answer, not as an error. Error texts are compared word for word, so a change of
 * wording in the client must be made here too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "brume/session/http_client.h"
#include "fake_callback.h"
#include "harness.h"

namespace brume::session {
namespace {

using testing::FakeCallbackServer;
using testing::TempDir;

// Counted anew at each call, so the many cases of one test do not share a single ten seconds.
auto soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(10); }

TEST(CallbackClient, PortFileRules) {
  TempDir tmp;
  std::string path = tmp / "port";
  struct Case {
    std::string content;
    bool reads;
  };
  // Ports from 20000 to 32767 are taken, so 19999 and 32768 fall just outside. Blanks around the
  // number and a plus sign are allowed, yet 64 blanks before a valid 20000 are not: the length of
  // the content counts as well.
  std::vector<Case> cases = {{"20000\n", true}, {"+20001", true},  {" 32767 ", true}, {"19999", false},
                             {"32768", false},  {"65535", false},  {"0", false},      {"-1", false},
                             {"", false},       {std::string(64, ' ') + "20000", false}, {"\xff", false}};
  for (const auto& c : cases) {
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before it is read.
    std::ofstream(path, std::ios::trunc) << c.content;
    auto port = read_callback_port(path);
    EXPECT_EQ(port.ok(), c.reads) << c.content;
    if (!port.ok()) {
      EXPECT_EQ(port.error().text, path + " names no port of the callback server");
    }
  }
  // A FIFO in place of the port file would block a reader that waits for a writer.
  std::string fifo = tmp / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(read_callback_port(fifo).ok());
  EXPECT_FALSE(read_callback_port(tmp / "missing").ok());
}

TEST(CallbackClient, RequestBytesAreExact) {
  FakeCallbackServer server(20000);
  TempDir tmp;
  server.write_port_file(tmp / "port");
  HookTarget target{"Bearer abc", "/h", tmp / "port", 800};
  Bytes body{'{', '}'};
  auto answer = post_hook_event(target, body, {{"Brume-Hook-Fired-At", "42"}}, soon());
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ(answer->status, 200);
  std::string port = std::to_string(server.port());
  EXPECT_EQ(server.wait_request(0), "POST /h HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                        "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: "
                                        "close\r\nAuthorization: Bearer abc\r\nBrume-Hook-Fired-At: 42\r\n\r\n{}");
}

struct AnswerCase {
  std::string answer;
  int status;           // -1: an error
  std::string result;   // the body, or the error text
};

TEST(CallbackClient, AnswerReading) {
  FakeCallbackServer server;
  TempDir tmp;
  server.write_port_file(tmp / "port");
  HookTarget target{"Bearer abc", "/h", tmp / "port", 800};
  // Exactly the largest body allowed; cases below add one byte to it to pass the limit.
  std::string mib(1048576, 'b');
  // With a blank before the colon, `Content-Length : 3` does not count as a length, so the body
  // runs to the close. `gzip, chunked` is not read as chunked, and the length 3 gives `5`, CR and
  // LF. 204 and 304 have no body whatever their length says. The chunk size ffffffffffffffff after
  // one byte would wrap to 0 in a 64-bit sum, so the limit must hold without such a wrap.
  // 18446744073709551616 is 2^64, one more than 64 bits hold.
  std::vector<AnswerCase> cases = {
      {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"HTTP/1.1 200 OK\r\ncontent-LENGTH:   5  \r\n\r\nhello", 200, "hello"},
      {"HTTP/1.1 200 OK\r\nContent-Length : 3\r\n\r\nto the end", 200, "to the end"},
      {"HTTP/1.1 204 No\r\nContent-Length: 10\r\n\r\n", 204, ""},
      {"HTTP/1.1 304 No\r\nContent-Length: 10\r\n\r\n", 304, ""},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\n\r\n", 200, "hello"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX\r\n0\r\n\r\n", -1, "a chunk does not end with CRLF"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\n5\r\n", 200, "5\r\n"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\nffffffffffffffff\r\n", -1,
       "the body of the answer is longer than 1048576 bytes"},
      {"HTTP/2 200\r\n\r\n", -1, "the status line `HTTP/2 200` is not HTTP/1.x"},
      {"HTTP/1.1 20\r\n\r\n", -1, "the status line `HTTP/1.1 20` is not HTTP/1.x"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", -1, "the status line `HTTP/1.1 2x0 OK` is not HTTP/1.x"},
      {"HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", -1, "the header `NoColon` has no colon"},
      {"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", -1, "the Content-Length ``: cannot parse integer from empty string"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", -1, "the Content-Length `1x`: invalid digit found in string"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n", -1,
       "the Content-Length `18446744073709551616`: number too large to fit in target type"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort", -1, "failed to fill whole buffer"},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + mib, 200, mib},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1048577\r\n\r\n" + mib + "b", -1,
       "the body of the answer is longer than 1048576 bytes"},
      {"HTTP/1.1 200 OK\r\n\r\n" + mib + "b", -1, "the body of the answer is longer than 1048576 bytes"},
      {"HTTP/1.1 200 OK\r\n\r\n" + mib, 200, mib},
      {"HTTP/1.1 200 OK\r\nContent-Le", -1, "the answer ends inside its head"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'x') + "\r\n\r\n", -1,
       "the head of the answer is longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    server.answer_with(c.answer);
    auto answer = post_hook_event(target, {}, {}, soon());
    // Some answers are over a megabyte long; a failure message shows their first 60 bytes.
    std::string shown = c.answer.substr(0, 60);
    if (c.status < 0) {
      ASSERT_FALSE(answer.ok()) << shown;
      EXPECT_EQ(answer.error().text, c.result) << shown;
    } else {
      ASSERT_TRUE(answer.ok()) << shown << ": " << answer.error().text;
      EXPECT_EQ(answer->status, c.status) << shown;
      EXPECT_EQ(std::string(answer->body.begin(), answer->body.end()), c.result) << shown;
    }
  }
}

TEST(CallbackClient, DeadlinesBoundEveryStep) {
  TempDir tmp;
  FakeCallbackServer server;
  server.write_port_file(tmp / "port");
  HookTarget target{"Bearer abc", "/h", tmp / "port", 800};
  // The server is up and its port file valid, so the passed deadline is the one reason left for
  // the error.
  auto passed = post_hook_event(target, {}, {}, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  ASSERT_FALSE(passed.ok());
  EXPECT_EQ(passed.error().text, "the deadline of the request passed");

  // A server that accepts and never answers: the read gives up at the caller's deadline.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint16_t port = 30500;
  for (; port < 32767; ++port) {
    address.sin_port = htons(port);
    if (bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
  }
  // The kernel completes connections into the backlog without an `accept`, so the connect succeeds
  // and it is the wait for the answer that runs into the 300 ms.
  listen(silent, 4);
  std::ofstream(tmp / "silent") << port;
  target.port_file = tmp / "silent";
  auto quiet = post_hook_event(target, {}, {}, std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  ASSERT_FALSE(quiet.ok());
  EXPECT_EQ(quiet.error().kind, IoKind::TimedOut);
  close(silent);
}

}  // namespace
}  // namespace brume::session
