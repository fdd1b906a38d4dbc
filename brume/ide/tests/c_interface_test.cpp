// The exported C functions, played by a test that loads the built library as the IDE does.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "brume/ide/tests/ide_library.h"

#include <regex>

namespace {

// Sequence numbers belong to the process-wide host: the table names them relative to the first.
std::string relative_sequences(const std::string& line, int64_t& base) {
  static const std::regex number("\"(serverSeq|fromSeq)\":([0-9]+)");
  std::string out;
  auto it = std::sregex_iterator(line.begin(), line.end(), number);
  size_t last = 0;
  for (; it != std::sregex_iterator(); ++it) {
    const int64_t n = std::stoll((*it)[2]);
    if (base < 0) base = n - 1;
    out += line.substr(last, it->position() - last) + "\"" + (*it)[1].str() + "\":" + std::to_string(n - base);
    last = it->position() + it->length();
  }
  return out + line.substr(last);
}

IdeLibrary& ide() { return IdeLibrary::get(); }

uint64_t connect() {
  uint64_t id = 0;
  EXPECT_EQ(ide().connect(&id), 0);
  return id;
}

uint64_t initialized() {
  const uint64_t c = connect();
  EXPECT_EQ(ide().send_text(c, kInitialize), 0);
  std::string pending;
  const std::string reply = ide().next_line(c, pending);
  // The server sequence belongs to the process-wide host, which other tests move on.
  const std::string expected = kInitializeReply;
  EXPECT_EQ(reply.substr(0, reply.find("\"serverSeq\":")), expected.substr(0, expected.find("\"serverSeq\":")));
  return c;
}

TEST(CInterface, VersionAndArgumentChecks) {
  EXPECT_STREQ(ide().version(), "2");
  EXPECT_EQ(ide().version(), ide().version());
  EXPECT_EQ(ide().connect(nullptr), 2);
  const uint64_t a = connect();
  const uint64_t b = connect();
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(ide().send(a, nullptr, 0), 2);
  EXPECT_EQ(ide().send(a, reinterpret_cast<const uint8_t*>(""), 0), 0);
  EXPECT_EQ(ide().send_text(a, "\n \t\r\n\n"), 0);
  EXPECT_EQ(ide().send_text(a, "{\"a\":1}\n\xff"), 1);
  uint8_t* buffer = reinterpret_cast<uint8_t*>(1);
  uint64_t length = 9;
  EXPECT_EQ(ide().receive(a, 0, &buffer, nullptr), 2);
  EXPECT_EQ(ide().receive(a, 0, &buffer, &length), 7);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(ide().send_text(999999, "x"), 3);
  EXPECT_EQ(ide().receive_text(999999, 0).first, 3);
  ide().free(nullptr, 5);
  ide().disconnect(999999);
  ide().disconnect(a);
  ide().disconnect(a);
  EXPECT_EQ(ide().send_text(a, "x"), 3);
  ide().disconnect(b);
}

// Each line and the exact reply the IDE receives for it (after initialize).
TEST(CInterface, LinesAndTheirReplies) {
  const std::pair<std::string, std::string> cases[] = {
      {"{", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"data":{"reason":"parse"},"message":"the message is not JSON: EOF while parsing an object at line 1 column 1"}})"},
      {"[]", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"data":{"reason":"invalidRequest"},"message":"a batch array is not served: send one message per line"}})"},
      {R"([{"jsonrpc":"2.0","method":"x"}])", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"data":{"reason":"invalidRequest"},"message":"a batch array is not served: send one message per line"}})"},
      {"7", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"data":{"reason":"invalidRequest"},"message":"the message is not a JSON-RPC object"}})"},
      {R"({"id":1,"id":2})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"data":{"reason":"invalidRequest"},"message":"the message is not a JSON-RPC object: duplicate field `id` at line 1 column 12"}})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"data":{"reason":"invalidRequest"},"message":"the id is no string and no number"}})"},
      {R"({"jsonrpc":"2.00","id":3,"method":"ping"})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"data":{"reason":"invalidRequest"},"message":"the message does not carry \"jsonrpc\": \"2.0\""}})"},
      {R"({"jsonrpc":"2\u002e0","id":"k","method":"ping"})", R"({"jsonrpc":"2.0","id":"k","error":{"code":-32600,"data":{"reason":"invalidRequest"},"message":"the message does not carry \"jsonrpc\": \"2.0\""}})"},
      {R"({"jsonrpc":2.0,"id":4,"method":"ping"})", R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"data":{"reason":"invalidRequest"},"message":"the message does not carry \"jsonrpc\": \"2.0\""}})"},
      {R"({"jsonrpc":"2.0","id":1.50,"method":"m","params":[1]})", R"({"jsonrpc":"2.0","id":1.50,"error":{"code":-32602,"data":{"reason":"badParams"},"message":"the params of m are no object"}})"},
      {R"({"jsonrpc":"2.0","id":"a"})", R"({"jsonrpc":"2.0","id":"a","error":{"code":-32600,"data":{"reason":"invalidRequest"},"message":"the message carries no method, no result and no error"}})"},
      {R"({"jsonrpc":"2.0","method":7})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"data":{"reason":"invalidRequest"},"message":"the method is no string"}})"},
      {R"({"jsonrpc":"2.0","id":7e0,"method":"ping","params":{"channel":"bmhp-root://"}})", R"({"jsonrpc":"2.0","id":7e0,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"ping","params":{"channel":"x"}})", R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"data":{"reason":"badParams"},"message":"ping addresses the channel bmhp-root://, not x"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"ping","params":{}})", R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"data":{"reason":"badParams"},"message":"ping: missing field `channel`"}})"},
      {R"({"jsonrpc":"2.0","method":"n","params":7})", R"({"jsonrpc":"2.0","method":"x-brume-ide/log","params":{"category":"protocol","channel":"bmhp-root://","dropped":0,"level":"warn","message":"Ignored a message: the params of the notification n are no object"}})"},
      {R"({"jsonrpc":"2.0","result":1})", R"({"jsonrpc":"2.0","method":"x-brume-ide/log","params":{"category":"protocol","channel":"bmhp-root://","dropped":0,"level":"warn","message":"Ignored a message: a response carries no id that is a string or a number"}})"},
      {R"({"jsonrpc":"2.0","id":7,"result":null})", R"({"jsonrpc":"2.0","method":"x-brume-ide/log","params":{"category":"protocol","channel":"bmhp-root://","dropped":0,"level":"warn","message":"Ignored a response to the id 7, which no request of the host has"}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"x-brume-ide/peerSend","params":{"channel":"bmhp-root://"}})", R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"data":{"reason":"unknownMethod"},"message":"no request has the method x-brume-ide/peerSend"}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"m"})", R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"data":{"reason":"badParams"},"message":"m: the params carry no string channel"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"subscribe","params":{"channel":"x-brume-ide:/peer/1"}})", R"({"jsonrpc":"2.0","id":9,"error":{"code":-32008,"data":{"reason":"unknownChannel"},"message":"no channel is named x-brume-ide:/peer/1"}})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"initialize","params":{}})", R"({"jsonrpc":"2.0","id":10,"error":{"code":-32600,"data":{"reason":"alreadyInitialized"},"message":"initialize came twice"}})"},
      {R"({"jsonrpc":"2.0","method":"dispatchAction","params":{}})", R"({"jsonrpc":"2.0","method":"x-brume-ide/log","params":{"category":"protocol","channel":"bmhp-root://","dropped":0,"level":"warn","message":"Dropped a dispatchAction without a readable channel or clientSeq: dispatchAction: missing field `channel`"}})"},
      {R"({"jsonrpc":"2.0","method":"dispatchAction","params":{"channel":"bmhp-root://","clientSeq":4,"action":{"type":"t"}}})", R"({"jsonrpc":"2.0","method":"action","params":{"action":{"type":"t"},"channel":"bmhp-root://","origin":{"clientId":"ide","clientSeq":4},"rejectionReason":"notSubscribed","serverSeq":1}})"},
      {R"({"jsonrpc":"2.0","method":"dispatchAction","params":{"channel":"x-brume-ide:/peer/9","clientSeq":5}})", R"({"jsonrpc":"2.0","method":"action","params":{"action":null,"channel":"x-brume-ide:/peer/9","origin":{"clientId":"ide","clientSeq":5},"rejectionReason":"unknownChannel","serverSeq":2}})"},
      {R"({"jsonrpc":"2.0","id":11,"method":"subscribe","params":{"channel":"bmhp-root://"}})", R"({"jsonrpc":"2.0","id":11,"result":{"snapshot":{"fromSeq":2,"resource":"bmhp-root://","state":{"agents":[]}}}})"},
      {R"({"jsonrpc":"2.0","id":12,"method":"subscribe","params":{"channel":"bmhp-root://"}})", R"({"jsonrpc":"2.0","id":12,"error":{"code":-32011,"data":{"reason":"alreadySubscribed"},"message":"the connection subscribes to bmhp-root:// already"}})"},
      {R"({"jsonrpc":"2.0","method":"dispatchAction","params":{"channel":"bmhp-root://","clientSeq":6,"action":7}})", R"({"jsonrpc":"2.0","method":"action","params":{"action":7,"channel":"bmhp-root://","origin":{"clientId":"ide","clientSeq":6},"rejectionReason":"unknownAction","serverSeq":3}})"},
      {R"({"jsonrpc":"2.0","id":13,"method":"unsubscribe","params":{"channel":"bmhp-root://"}})", R"({"jsonrpc":"2.0","id":13,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":14,"method":"unsubscribe","params":{"channel":"bmhp-root://"}})", R"({"jsonrpc":"2.0","id":14,"error":{"code":-32008,"data":{"reason":"notSubscribed"},"message":"the connection does not subscribe to bmhp-root://"}})"},
  };
  const uint64_t c = initialized();
  std::string pending;
  int64_t base = -1;
  for (const auto& [line, reply] : cases) {
    ASSERT_EQ(ide().send_text(c, line + "\n"), 0) << line;
    EXPECT_EQ(relative_sequences(ide().next_line(c, pending), base), reply) << line;
  }
  // A notification with any other method after initialize has no effect and no log.
  ASSERT_EQ(ide().send_text(c, R"({"jsonrpc":"2.0","method":"other"})"), 0);
  ASSERT_EQ(ide().send_text(c, R"({"jsonrpc":"2.0","id":"z","method":"ping","params":{"channel":"bmhp-root://"}})"), 0);
  EXPECT_EQ(ide().next_line(c, pending), R"({"jsonrpc":"2.0","id":"z","result":{}})");
  ide().disconnect(c);
}

std::string initialize_line(const std::string& versions, const std::string& vocabulary, const char* extra = "") {
  return R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"channel":"bmhp-root://","protocolVersions":)" +
         versions + R"(,"clientId":"c",)" + extra + R"("_meta":{"x-brume-ide":{"version":")" + vocabulary + R"("}}}})";
}

TEST(CInterface, InitializeNegotiatesVersions) {
  struct Case {
    std::string line;
    std::string reply;
    bool closes;
  };
  const std::string ok_prefix = R"({"jsonrpc":"2.0","id":1,"result":{"_meta":{"x-brume-ide":{"version":"1.0.0"}},"protocolVersion":)";
  const Case cases[] = {
      {initialize_line(R"(["1.0.0","1.4.2","2.0.0"])", "1.0.0"), ok_prefix + R"("1.4.2","serverInfo":{"name":"brume-ide"},"serverSeq":)", false},
      {initialize_line(R"(["01.0.0"])", "1.0.0"), ok_prefix + R"("01.0.0","serverInfo":{"name":"brume-ide"},"serverSeq":)", false},
      {initialize_line(R"(["1.0.0","1.2"])", "1.0.0"), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"data":{"reason":"badParams"},"message":"initialize: the protocol version \"1.2\" is no MAJOR.MINOR.PATCH"}})", false},
      {initialize_line("[]", "1.0.0"), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32005,"data":{"reason":"bmhpVersion","supportedVersions":["1.0.0"]},"message":"the host speaks BMHP 1.0.0, and the client offers []"}})", true},
      {initialize_line(R"(["2.0.0","0.9.1"])", "1.0.0"), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32005,"data":{"reason":"bmhpVersion","supportedVersions":["1.0.0"]},"message":"the host speaks BMHP 1.0.0, and the client offers [\"2.0.0\", \"0.9.1\"]"}})", true},
      {initialize_line(R"(["1.0.0"])", "1.1.0"), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32005,"data":{"_meta":{"x-brume-ide":{"version":"1.0.0"}},"reason":"vocabularyVersion","supportedVersions":["1.0.0"]},"message":"the host speaks x-brume-ide 1.0.0, and the client needs ^1.1.0"}})", true},
      {initialize_line(R"(["1.0.0"])", "1.0"), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"data":{"reason":"badParams"},"message":"initialize: _meta[\"x-brume-ide\"].version \"1.0\" is no MAJOR.MINOR.PATCH"}})", false},
      {initialize_line(R"(["1.0.0"])", "1.0.0", R"("initialSubscriptions":["x"],)"), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"data":{"reason":"badParams"},"message":"initialize: initialSubscriptions is not served, subscribe after initialize"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"channel":"bmhp-root://","protocolVersions":[],"_meta":{"x-brume-ide":{}}}})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"data":{"reason":"badParams"},"message":"initialize: missing field `version`"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"channel":"bmhp-root://","protocolVersions":[],"_meta":{}}})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"data":{"reason":"badParams"},"message":"initialize: missing field `x-brume-ide`"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"subscribe","params":7})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"data":{"reason":"badParams"},"message":"the params of subscribe are no object"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"subscribe"})", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"data":{"reason":"notInitialized"},"message":"subscribe came before initialize"}})", false},
  };
  for (const auto& test : cases) {
    const uint64_t c = connect();
    ASSERT_EQ(ide().send_text(c, test.line), 0);
    std::string pending;
    const std::string reply = ide().next_line(c, pending);
    EXPECT_EQ(reply.substr(0, test.reply.size()), test.reply) << test.line;
    if (test.closes) {
      EXPECT_EQ(ide().next_line(c, pending), "status 3");
      EXPECT_EQ(ide().send_text(c, "{}"), 3);
    } else {
      EXPECT_EQ(ide().receive_text(c, 0).first, 7);
    }
    ide().disconnect(c);
  }
}

TEST(CInterface, LineLengthLimit) {
  const uint64_t c = initialized();
  std::string line = "\"" + std::string(16777216 - 2, 'a') + "\"";
  ASSERT_EQ(line.size(), 16777216u);
  EXPECT_EQ(ide().send_text(c, line + "\n"), 0);
  std::string pending;
  EXPECT_EQ(ide().next_line(c, pending),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"data":{"reason":"invalidRequest"},"message":"the message is not a JSON-RPC object"}})");
  EXPECT_EQ(ide().send_text(c, "{}\n" + line + "a\n{}"), 5);
  EXPECT_EQ(ide().receive_text(c, 0).first, 7);  // nothing of that text was queued
  ide().disconnect(c);
}

TEST(CInterface, InputBudget) {
  const uint64_t c = initialized();
  const std::string line = std::string(16777216 - 1, ' ') + "1";
  std::string text;
  for (int i = 0; i < 5; ++i) text += line + "\n";
  EXPECT_EQ(ide().send_text(c, text), 6);  // 80 MiB of lines never fit the 64 MiB budget
  EXPECT_EQ(ide().receive_text(c, 0).first, 7);
  ide().disconnect(c);
}

// Replies nobody receives fill the backlog until one passes 64 MiB; the IDE then receives exactly
// the closing log line, then status 3.
TEST(CInterface, OverflowingBacklogClosesTheConnection) {
  const uint64_t c = initialized();
  auto ping = [](size_t id_length) {
    return R"({"jsonrpc":"2.0","id":")" + std::string(id_length, 'i') +
           R"(","method":"ping","params":{"channel":"bmhp-root://"}})";
  };
  const size_t reply_overhead = std::string(R"({"jsonrpc":"2.0","id":"","result":{}})").size();
  const uint64_t limit = 67108864;
  const uint64_t each = 15000000;  // a reply with its line feed
  uint64_t backlog = 0;
  auto send_patiently = [&](const std::string& line) {
    int32_t status;
    while ((status = ide().send_text(c, line)) == 6) std::this_thread::yield();  // waits for lines to be handled
    ASSERT_EQ(status, 0);
  };
  for (int i = 0; i < 4; ++i) {
    send_patiently(ping(each - 1 - reply_overhead));
    backlog += each;
  }
  const uint64_t last = limit + 1 - backlog;  // the reply that passes the limit by one byte
  send_patiently(ping(last - 1 - reply_overhead));
  // The host closes the connection when the last reply overflows; a hand-in then answers 3.
  while (ide().send_text(c, "") == 0) std::this_thread::yield();
  std::string pending;
  const std::string line = ide().next_line(c, pending);
  EXPECT_TRUE(line ==
            R"({"jsonrpc":"2.0","method":"x-brume-ide/log","params":{"category":"connection","channel":"bmhp-root://","dropped":0,"level":"error","message":"The connection closed: 67108865 bytes wait for receive, over the limit of 67108864 bytes"}})")
      << line.substr(0, 300);
  EXPECT_EQ(pending, "");
  EXPECT_EQ(ide().receive_text(c, 0).first, 3);
  EXPECT_EQ(ide().send_text(c, "{}"), 3);
  ide().disconnect(c);
}

TEST(CInterface, ReceiveIsBusyAndDisconnectWakesIt) {
  const uint64_t c = connect();
  std::atomic<int32_t> first{-1};
  std::atomic<bool> inside{false};
  std::thread waiter([&] {
    inside = true;
    first = ide().receive_text(c, -1).first;
  });
  // The second receive is refused while the first one waits; until it waits it may time out instead.
  int32_t second;
  while ((second = ide().receive_text(c, 0).first) == 7) std::this_thread::yield();
  EXPECT_EQ(second, 4);
  ide().disconnect(c);
  waiter.join();
  EXPECT_EQ(first.load(), 3);
}

// Many IDE threads, each with its own connection, pinging in parallel.
TEST(CInterface, ManyThreadsManyConnections) {
  constexpr int kThreads = 8;
  constexpr int kPings = 200;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const uint64_t c = initialized();
      std::thread receiver([&, c] {
        std::string pending;
        for (int i = 0; i < kPings; ++i) {
          if (ide().next_line(c, pending) == R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":{}})") ++good;
        }
      });
      for (int i = 0; i < kPings; ++i) {
        ide().send_text(c, R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                               R"(,"method":"ping","params":{"channel":"bmhp-root://"}})" + "\n");
      }
      receiver.join();
      ide().disconnect(c);
      (void)t;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kPings);
}

}  // namespace
