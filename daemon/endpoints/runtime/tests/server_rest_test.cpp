#include "daemon/endpoints/runtime/server/json_funcs.h"
#include "daemon/endpoints/runtime/server/parameters.h"
#include "server_fixture.h"
#include "test_flag.h"

#include <gtest/gtest.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

namespace probe {

struct Greeting {
  std::string text;
  std::optional<int32_t> count;
  bool operator==(const Greeting&) const = default;
};
QUILL_RECORD(Greeting, text, count)

struct Said {
  static constexpr std::string_view kTag = "said";
  std::string text;
  bool operator==(const Said&) const = default;
};
QUILL_RECORD(Said, text)

using Speech = std::variant<Said, app::daemon::endpoints::runtime::shared::Unknown>;

}  // namespace probe

namespace {

using namespace endpoints_test;
namespace server = app::daemon::endpoints::runtime::server;
namespace http = server::http;
using server::Call;
using server::JsonFuncs;
using server::RequiredParameterFuncs;

// A client on the server's socket that writes raw bytes and reads until the server closes.
class RawClient {
 public:
  explicit RawClient(const fs::path& path) : socket_(io_) { socket_.connect(path.string()); }
  void write(const std::string& bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
  void stopSending() { socket_.shutdown(boost::asio::socket_base::shutdown_send); }
  // Returns once the server has read all that was written (nothing waits in its socket).
  void awaitAllRead() {
    int unread = 0;
    while (::ioctl(socket_.native_handle(), SIOCOUTQ, &unread) == 0 && unread > 0) std::this_thread::yield();
  }
  // Reads until what has come ends with `end`.
  std::string readThrough(const std::string& end) {
    std::string received;
    char chunk[1024];
    while (!received.ends_with(end)) {
      boost::system::error_code error;
      received.append(chunk, socket_.read_some(boost::asio::buffer(chunk), error));
      if (error) break;
    }
    return received;
  }
  std::string readAll() {
    std::string received;
    boost::system::error_code error;
    char chunk[1024];
    while (!error) received.append(chunk, socket_.read_some(boost::asio::buffer(chunk), error));
    return received;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::local::stream_protocol::socket socket_;
};

const std::string& LargeText() {
  static const std::string text = [] {
    std::string t;
    for (int i = 0; t.size() < 4 * 1024 * 1024; ++i) t += std::to_string(i) + ' ';
    return t;
  }();
  return text;
}

class RestServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& r = fixture.routing;
    r.install([this](Call&) { ++activity; });
    r.route(http::verb::post, "/echo", [](Call& call) -> Task<void> {
      JsonFuncs::respondJson(call, http::status::ok, JsonFuncs::receiveJson<probe::Greeting>(call));
      co_return;
    });
    r.route(http::verb::get, "/test/echo-path/{value}", [](Call& call) -> Task<void> {
      JsonFuncs::respondJson(call, http::status::ok, RequiredParameterFuncs::requiredParameter(call, "value"));
      co_return;
    });
    r.route(http::verb::get, "/test/echo-path/fixed", [](Call& call) -> Task<void> {
      JsonFuncs::respondJson(call, http::status::ok, std::string("literal"));
      co_return;
    });
    r.route(http::verb::get, "/number", [](Call& call) -> Task<void> {
      JsonFuncs::respondJson(call, http::status::ok, RequiredParameterFuncs::requiredLongParameter(call, "processId"));
      co_return;
    });
    r.route(http::verb::get, "/flag", [](Call& call) -> Task<void> {
      JsonFuncs::respondJson(call, http::status::ok, RequiredParameterFuncs::optionalBooleanParameter(call, "b"));
      co_return;
    });
    // An answer far larger than the socket's buffer: written as the client reads it.
    r.route(http::verb::get, "/large", [](Call& call) -> Task<void> {
      JsonFuncs::respondJson(call, http::status::ok, LargeText());
      co_return;
    });
    r.route(http::verb::get, "/header/{name}", [](Call& call) -> Task<void> {
      const auto value = call.request()[RequiredParameterFuncs::requiredParameter(call, "name")];
      JsonFuncs::respondJson(call, http::status::ok, std::string(value));
      co_return;
    });
    r.route(http::verb::delete_, "/nothing", [](Call& call) -> Task<void> {
      call.respondNoContent();
      co_return;
    });
    r.route(http::verb::get, "/unknown", [](Call& call) -> Task<void> {
      JsonFuncs::respondJson(call, http::status::ok, probe::Speech(app::daemon::endpoints::runtime::shared::Unknown{}));
      co_return;
    });
    r.route(http::verb::get, "/cancelled", [](Call&) -> Task<void> {
      throw quill::runtime::CancellationException("stopped");
      co_return;
    });
    // Routes that answer or fail only after a suspension, on the default pool.
    r.route(http::verb::get, "/later/{what}", [](Call& call) -> Task<void> {
      co_await quill::runtime::Delay(10ms);
      const auto what = RequiredParameterFuncs::requiredParameter(call, "what");
      if (what == "cancel") throw quill::runtime::CancellationException("stopped later");
      RequiredParameterFuncs::requiredParameter(call, what);
      JsonFuncs::respondJson(call, http::status::ok, what);
    });
    r.route(http::verb::get, "/slow", [this](Call&) -> Task<void> {
      slowStarted.set();
      try {
        co_await quill::runtime::Delay(30s);
      } catch (const quill::runtime::CancellationException& e) {
        slowCancelledWith = e.what();
        slowCancelled.set();
        throw;
      }
    });
  }

  std::atomic<int> activity{0};
  Flag slowStarted;
  std::string slowCancelledWith;  // written before slowCancelled is set
  Flag slowCancelled;
  // Last, so that it stops the server before the state its routes use goes away.
  ServerFixture fixture;
};

TEST_F(RestServer, StatusesAndBodies) {
  fixture.start();
  struct Case {
    const char* what;
    std::string method;
    std::string target;
    std::optional<std::string> body;
    std::vector<std::string> headers;
    int status;
    std::string contentType;
    std::string body_;  // exact, or a suffix when it starts with "..."
  };
  const Case cases[] = {
      {"json body", "POST", "/echo", R"({"text":"hi","count":2})", {"Content-Type: application/json"}, 200, "application/json",
       R"({"text":"hi","count":2})"},
      {"text/plain read as json", "POST", "/echo", R"({"text":"x","count":null})", {"Content-Type: text/plain"}, 200,
       "application/json", R"({"text":"x","count":null})"},
      {"no content type, utf-8", "POST", "/echo", R"({"text":"é✓","count":null,"extra":[1]})", {"Content-Type:"}, 200,
       "application/json", R"({"text":"é✓","count":null})"},
      {"latin-1 charset", "POST", "/echo", "{\"text\":\"caf\xe9\",\"count\":null}", {"Content-Type: application/json; charset=ISO-8859-1"},
       200, "application/json", R"({"text":"café","count":null})"},
      {"unknown charset is utf-8", "POST", "/echo", R"({"text":"é","count":null})", {"Content-Type: application/json; charset=nope"},
       200, "application/json", R"({"text":"é","count":null})"},
      {"content type without slash", "POST", "/echo", R"({"text":"x","count":null})", {"Content-Type: json"}, 500,
       "text/plain; charset=UTF-8", "...Illegal Content-Type format: json"},
      {"content type without subtype", "POST", "/echo", "{}", {"Content-Type: application/"}, 500, "text/plain; charset=UTF-8",
       "...Illegal Content-Type format: application/"},
      {"content type without type", "POST", "/echo", "{}", {"Content-Type: /json"}, 500, "text/plain; charset=UTF-8",
       "...Illegal Content-Type format: /json"},
      {"empty body", "POST", "/echo", "", {"Content-Type: application/json"}, 400, "text/plain; charset=UTF-8", ""},
      {"missing field", "POST", "/echo", R"({"text":"x"})", {"Content-Type: application/json"}, 400, "text/plain; charset=UTF-8", ""},
      {"trailing comma", "POST", "/echo", R"({"text":"x","count":null,})", {"Content-Type: application/json"}, 400,
       "text/plain; charset=UTF-8", ""},
      {"path parameter", "GET", "/test/echo-path/a%20b", std::nullopt, {}, 200, "application/json", R"("a b")"},
      {"literal beats parameter", "GET", "/test/echo-path/fixed", std::nullopt, {}, 200, "application/json", R"("literal")"},
      {"long parameter, any case", "GET", "/number?processid=-7", std::nullopt, {}, 200, "application/json", "-7"},
      {"long parameter missing", "GET", "/number", std::nullopt, {}, 400, "text/plain; charset=UTF-8",
       "...: Parameter 'processId' is required"},
      {"long parameter overflow", "GET", "/number?processId=9223372036854775808", std::nullopt, {}, 400, "text/plain; charset=UTF-8",
       "...: Parameter 'processId' must be a number, but was '9223372036854775808'"},
      {"boolean", "GET", "/flag?b=TRUE", std::nullopt, {}, 200, "application/json", "true"},
      {"boolean absent", "GET", "/flag", std::nullopt, {}, 200, "application/json", "null"},
      {"boolean invalid", "GET", "/flag?b=yes", std::nullopt, {}, 500, "text/plain; charset=UTF-8",
       "...IllegalStateException: Parameter 'b' must be a boolean, but was 'yes'"},
      {"answer after suspending", "GET", "/later/what", std::nullopt, {}, 200, "application/json", R"("what")"},
      {"failure after suspending", "GET", "/later/other", std::nullopt, {}, 400, "text/plain; charset=UTF-8",
       "...: Parameter 'other' is required"},
      {"cancellation after suspending", "GET", "/later/cancel", std::nullopt, {}, 409, "text/plain; charset=UTF-8",
       "...CancellationException: stopped later"},
      {"no content", "DELETE", "/nothing", std::nullopt, {}, 204, "", ""},
      {"unknown is not sent", "GET", "/unknown", std::nullopt, {}, 500, "text/plain; charset=UTF-8",
       "...IllegalStateException: Cannot serialize Unknown"},
      {"cancellation", "GET", "/cancelled", std::nullopt, {}, 409, "text/plain; charset=UTF-8", "...CancellationException: stopped"},
      {"unknown route", "GET", "/nowhere", std::nullopt, {}, 404, "text/plain; charset=UTF-8", "...NotFoundException: No route for GET /nowhere"},
      {"wrong method", "PUT", "/echo", std::nullopt, {}, 404, "text/plain; charset=UTF-8", "...No route for PUT /echo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = Curl(fixture.socket(), c.method, c.target, c.body, c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.contentType, c.contentType);
    if (c.body_.rfind("...", 0) == 0) {
      const std::string suffix = c.body_.substr(3);
      EXPECT_TRUE(answer.body.size() >= suffix.size() && answer.body.ends_with(suffix)) << answer.body;
    } else if (!c.body_.empty() || c.status == 204) {
      EXPECT_EQ(answer.body, c.body_);
    } else {
      EXPECT_FALSE(answer.body.empty());  // the failure's text form
    }
  }
  EXPECT_EQ(activity.load(), static_cast<int>(std::size(cases)));  // the plugin saw every call, routed or not
}

TEST_F(RestServer, SocketIsOwnerOnlyAndRemovedAtTheEnd) {
  fixture.start();
  struct stat info {};
  ASSERT_EQ(::stat(fixture.socket().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u);
  fixture.stop();
  EXPECT_FALSE(fs::exists(fixture.socket()));
}

TEST_F(RestServer, KeepAliveAnswersPipelinedRequestsInOrder) {
  fixture.start();
  // Two requests in one write: the second arrives while the first is handled, by a route that answers
  // at once, by one that suspends first (the second's start is then read by the socket's watch), or
  // with an answer that fills the socket many times over.
  const std::pair<std::string, std::string> firsts[] = {
      {"/test/echo-path/one", R"("one")"}, {"/later/what", R"("what")"}, {"/large", '"' + LargeText() + '"'}};
  for (const auto& [first, answer] : firsts) {
    SCOPED_TRACE(first);
    RawClient client(fixture.socket());
    client.write("GET " + first + " HTTP/1.1\r\nHost: x\r\n\r\n" +
                 "GET /test/echo-path/two HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string received = client.readAll();
    const auto firstAt = received.find(answer);
    const auto secondAt = received.find(R"("two")", firstAt == std::string::npos ? 0 : firstAt + answer.size());
    ASSERT_NE(firstAt, std::string::npos) << received.substr(0, 300);
    ASSERT_NE(secondAt, std::string::npos) << received.substr(0, 300);
    EXPECT_EQ(received.find("HTTP/1.1 200 OK", 1), firstAt + answer.size());  // nothing between the two
  }
}

TEST_F(RestServer, EachRequestOnAConnectionSeesItsOwnHeaders) {
  fixture.start();
  // Heads of very different sizes one after the other on one connection, in one write: each request's
  // fields are its own, whatever the one before held.
  struct Case {
    std::string value;
    int extraFields;
  };
  const Case cases[] = {{"small", 0}, {std::string(3000, 'a'), 0}, {"after-large", 0}, {"many", 60}, {std::string(7000, 'b'), 2}, {"last", 0}};
  std::string requests;
  for (const auto& c : cases) {
    requests += "GET /header/X-Probe HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < c.extraFields; ++i) requests += "X-Filler-" + std::to_string(i) + ": " + std::to_string(i) + "\r\n";
    requests += "X-Probe: " + c.value + "\r\n\r\n";
  }
  requests += "GET /header/X-Probe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  RawClient client(fixture.socket());
  client.write(requests);
  const std::string received = client.readAll();
  std::size_t at = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 20));
    const auto found = received.find("\r\n\r\n\"" + c.value + '"', at);
    ASSERT_NE(found, std::string::npos) << received.substr(at, 300);
    EXPECT_EQ(received.rfind("HTTP/1.1 200 OK", found), received.find("HTTP/1.1 200 OK", at));  // the next answer
    at = found + c.value.size();
  }
  EXPECT_NE(received.find("\r\n\r\n\"\"", at), std::string::npos);  // the last one has no X-Probe
}

TEST_F(RestServer, RawRequestsAreReadWhole) {
  fixture.start();
  struct Case {
    const char* what;
    std::vector<std::string> writes;  // each written on its own, then the client stops sending
    std::string answerStart;          // empty: the connection ends without an answer
  };
  const std::string echo = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 22\r\n\r\n";
  const Case cases[] = {
      {"head and body apart", {echo.substr(0, 20), echo.substr(20), R"({"text":"a",)", R"("count":1})"}, "HTTP/1.1 200 OK"},
      {"closed in the body", {echo, R"({"text")"}, "HTTP/1.1 400 Bad Request"},
      {"closed in the head", {"GET /flag HTTP/1.1\r\nHo"}, "HTTP/1.1 400 Bad Request"},
      {"not a request line", {"HELLO\r\n\r\n"}, "HTTP/1.1 400 Bad Request"},
      {"head beyond the limit", {"GET /flag HTTP/1.1\r\nX: " + std::string(10000, 'x') + "\r\n\r\n"}, "HTTP/1.1 400 Bad Request"},
      {"closed between requests", {}, ""},
      // The end of sending right behind a whole request: its answer, then the end.
      {"closed after a request", {"GET /flag HTTP/1.1\r\nHost: x\r\n\r\n"}, "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(fixture.socket());
    for (const auto& piece : c.writes) client.write(piece);
    client.stopSending();
    const std::string received = client.readAll();
    EXPECT_EQ(received.substr(0, c.answerStart.size()), c.answerStart) << received;
    if (c.answerStart.empty()) {
      EXPECT_EQ(received, "");
    }
  }
}

TEST_F(RestServer, RequestsWrittenPieceByPieceOnceTheServerHasReadAllBeforeAreAnswered) {
  fixture.start();
  // Each piece goes only once the server has read everything before it, so that each of its reads
  // empties the socket and the next one has to wait for more: the way a keep-alive client's next
  // request comes, after the answer. Each request twice on one connection, then the client stops
  // sending, which ends the connection without an answer.
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::string answerEnd;
  };
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 22\r\n\r\n";
  std::vector<std::string> bytes;
  for (const char c : std::string("GET /test/echo-path/b HTTP/1.1\r\nHost: x\r\n\r\n")) bytes.emplace_back(1, c);
  const Case cases[] = {
      {"whole", {"GET /test/echo-path/one HTTP/1.1\r\nHost: x\r\n\r\n"}, R"("one")"},
      {"head in pieces", {"GET /test/echo-path/two HT", "TP/1.1\r\nHo", "st: x\r\n", "\r\n"}, R"("two")"},
      {"body apart and in pieces", {head, R"({"text":"a",)", R"("count":1})"}, R"({"text":"a","count":1})"},
      {"byte by byte", bytes, R"("b")"},
      {"route that suspends", {"GET /later/what HTTP/1.1\r\nHost: x\r\n\r\n"}, R"("what")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(fixture.socket());
    for (int round = 0; round < 2; ++round) {
      for (const auto& piece : c.pieces) {
        client.write(piece);
        client.awaitAllRead();
      }
      const std::string received = client.readThrough(c.answerEnd);
      EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received;
      EXPECT_TRUE(received.ends_with(c.answerEnd)) << received;
    }
    client.stopSending();
    EXPECT_EQ(client.readAll(), "");
  }
}

TEST_F(RestServer, BodyFarLargerThanAReadArrivesWhole) {
  fixture.start();
  // Written at once, it fills the server's reads one after the other, the last of them after the
  // client has written everything.
  const std::string text = LargeText().substr(0, 1024 * 1024);
  const std::string body = R"({"text":")" + text + R"(","count":3})";
  RawClient client(fixture.socket());
  std::thread writer([&] {
    client.write("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  const std::string received = client.readAll();
  writer.join();
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received.substr(0, 300);
  EXPECT_TRUE(received.ends_with(body)) << received.substr(0, 300);
}

TEST_F(RestServer, AnswersGoOutWithTheirStatusLineFieldsAndBodyExactly) {
  fixture.routing.route(http::verb::get, "/taken", [](Call& call) -> Task<void> {
    call.respond(http::status::accepted, "text/plain", "ok");
    call.response().reason("Taken");
    call.response().set("X-Trace", "t1");
    co_return;
  });
  // Bodies about as large as the one an answer copies behind its head, and one the socket cannot
  // take at once.
  fixture.routing.route(http::verb::get, "/sized/{size}", [](Call& call) -> Task<void> {
    const auto size = std::stoul(RequiredParameterFuncs::requiredParameter(call, "size"));
    call.respond(http::status::ok, "text/plain", std::string(size, static_cast<char>('a' + size % 26)));
    co_return;
  });
  fixture.start();
  const auto sized = [](std::size_t size, bool last) {
    const std::string body(size, static_cast<char>('a' + size % 26));
    return std::string("HTTP/1.1 200 OK\r\n") + (last ? "Connection: close\r\n" : "") + "Content-Type: text/plain\r\nContent-Length: " +
           std::to_string(size) + "\r\n\r\n" + body;
  };
  struct Case {
    const char* what;
    std::string requests;
    std::string answers;  // all the bytes the server sends before it closes
  };
  const Case cases[] = {
      {"closing", "GET /test/echo-path/one HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: 5\r\n\r\n\"one\""},
      {"version 1.0", "GET /test/echo-path/one HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 5\r\n\r\n\"one\""},
      {"version 1.0 kept alive",
       "GET /test/echo-path/a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /test/echo-path/b HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Type: application/json\r\nContent-Length: 3\r\n\r\n\"a\""
       "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: 3\r\n\r\n\"b\""},
      {"no content", "DELETE /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      {"own reason and field", "GET /taken HTTP/1.1\r\nHost: x\r\n\r\nGET /taken HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 202 Taken\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nX-Trace: t1\r\n\r\nok"
       "HTTP/1.1 202 Taken\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nX-Trace: t1\r\n\r\nok"},
      {"bodies around the copied size, each after another",
       "GET /sized/4096 HTTP/1.1\r\nHost: x\r\n\r\nGET /sized/4097 HTTP/1.1\r\nHost: x\r\n\r\nGET /sized/1 HTTP/1.1\r\nHost: x\r\n\r\n"
       "GET /sized/600000 HTTP/1.1\r\nHost: x\r\n\r\nGET /sized/4095 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       sized(4096, false) + sized(4097, false) + sized(1, false) + sized(600000, false) + sized(4095, true)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawClient client(fixture.socket());
    client.write(c.requests);
    EXPECT_EQ(client.readAll(), c.answers);
  }
}

TEST_F(RestServer, InstallingARouteTwiceKeepsServing) {
  fixture.routing.route(http::verb::post, "/echo", [](Call& call) -> Task<void> {
    call.respondNoContent();
    co_return;
  });
  fixture.start();
  const auto answer = Curl(fixture.socket(), "POST", "/echo", R"({"text":"a","count":1})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"text":"a","count":1})");
}

TEST_F(RestServer, ClientThatGoesAwayCancelsTheCall) {
  fixture.start();
  {
    // The client goes once the handler has started.
    RawClient client(fixture.socket());
    client.write("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(slowStarted.await());
  }
  ASSERT_TRUE(slowCancelled.await());
  EXPECT_EQ(slowCancelledWith, "/slow client disconnected");
  // The server goes on.
  EXPECT_EQ(Curl(fixture.socket(), "GET", "/flag?b=false").body, "false");
}

TEST_F(RestServer, StoppingTheServerCancelsASuspendedCallAndEndsItsConnection) {
  fixture.start();
  RawClient client(fixture.socket());
  client.write("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(slowStarted.await());
  fixture.stop();  // returns once every connection has ended
  EXPECT_TRUE(slowCancelled.isSet());
  EXPECT_EQ(client.readAll(), "");  // closed without an answer
}

}  // namespace
