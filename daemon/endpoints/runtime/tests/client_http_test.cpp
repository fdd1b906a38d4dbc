#include "daemon/endpoints/runtime/client/extensions.h"
#include "daemon/endpoints/runtime/client/http_client.h"
#include "daemon/endpoints/runtime/server/json_funcs.h"
#include "server_fixture.h"
#include "test_flag.h"

#include <gtest/gtest.h>

#include <atomic>

namespace probe {

struct Note {
  std::optional<std::string> text;
  int32_t count = 1;
  bool operator==(const Note&) const = default;
};
QUILL_RECORD(Note, text, count)
QUILL_RECORD_DEFAULTS(Note, count)

}  // namespace probe

namespace {

using namespace endpoints_test;
namespace runtime = app::daemon::endpoints::runtime;
namespace client = runtime::client;
namespace server = runtime::server;
namespace http = server::http;
using client::ClientResponse;
using client::ExtensionsFuncs;
using client::HttpClient;
using runtime::shared::DaemonRequestException;
using server::Call;

class RestClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& r = fixture.routing;
    r.install([this](Call& call) {
      std::lock_guard lock(mutex);
      seen.push_back(std::string(call.request()[http::field::content_type]) + " " + call.request().body());
    });
    r.route(http::verb::post, "/echo", [](Call& call) -> Task<void> {
      // Answers with a member that the client's record does not declare.
      auto tree = runtime::shared::JsonFuncs::apiJson().toTree(server::JsonFuncs::receiveJson<probe::Note>(call));
      tree["extra"] = {1, 2};
      server::JsonFuncs::respondJsonText(call, http::status::ok, tree.dump());
      co_return;
    });
    r.route(http::verb::get, "/status/{code}", [](Call& call) -> Task<void> {
      const int code = std::stoi(*call.parameter("code"));
      call.respond(static_cast<http::status>(code), "text/plain; charset=UTF-8", call.parameter("body").value_or(""));
      co_return;
    });
    r.route(http::verb::get, "/slow", [this](Call&) -> Task<void> {
      slowStarted.set();
      co_await quill::runtime::Delay(30s);
    });
  }

  // Sends through handleExceptions, then throwOnError and jsonBody, as the daemon's clients do.
  probe::Note call(HttpClient& http, http::verb method, const std::string& url, const std::optional<probe::Note>& body = {}) {
    return quill::runtime::RunBlocking([&]() -> Task<probe::Note> {
      auto block = [&]() -> Task<probe::Note> {
        auto request = http.request(method, url);
        if (body) ExtensionsFuncs::setJsonBody(request, *body);
        ClientResponse answer = co_await http.send(std::move(request));
        ExtensionsFuncs::throwOnError(answer);
        co_return ExtensionsFuncs::jsonBody<probe::Note>(answer);
      };
      co_return co_await ExtensionsFuncs::handleExceptions(std::move(block));
    });
  }

  std::mutex mutex;
  std::vector<std::string> seen;  // Content-Type and body of every request the server got
  Flag slowStarted;
  // Last, so that it stops the server before the state its routes use goes away.
  ServerFixture fixture;
};

TEST_F(RestClient, JsonBodyGoesOutAndComesBack) {
  fixture.start();
  HttpClient http(fixture.socket());
  EXPECT_EQ(call(http, http::verb::post, "http://localhost/echo", probe::Note{std::nullopt, 1}), (probe::Note{std::nullopt, 1}));
  EXPECT_EQ(call(http, http::verb::post, "/echo", probe::Note{"é", 7}), (probe::Note{"é", 7}));
  std::lock_guard lock(mutex);
  // A field at its default is written, an absent optional is written as null.
  EXPECT_EQ(seen, (std::vector<std::string>{R"(application/json {"text":null,"count":1})", R"(application/json {"text":"é","count":7})"}));
}

TEST_F(RestClient, StatusesOutsideTheSuccessRangeFailWithStatusAndBody) {
  fixture.start();
  HttpClient http(fixture.socket());
  struct Case {
    int status;
    std::string body;
    std::string message;  // empty: success
  };
  const Case cases[] = {
      {204, "", ""},
      {302, "", "Daemon request failed: status=302, body=<empty>"},
      {400, "bad", "Daemon request failed: status=400, body=bad"},
      {404, "no%20such%20tool", "Daemon request failed: status=404, body=no such tool"},
      {503, "", "Daemon request failed: status=503, body=<empty>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string url = "/status/" + std::to_string(c.status) + "?body=" + c.body;
    const auto outcome = quill::runtime::RunBlocking([&]() -> Task<std::exception_ptr> {
      auto block = [&]() -> Task<void> {
        auto request = http.request(http::verb::get, url);
        ClientResponse answer = co_await http.send(std::move(request));
        ExtensionsFuncs::throwOnError(answer);
      };
      try {
        co_await ExtensionsFuncs::handleExceptions(std::move(block));
      } catch (...) {
        co_return std::current_exception();
      }
      co_return nullptr;
    });
    if (c.message.empty()) {
      EXPECT_FALSE(outcome);
      continue;
    }
    try {
      std::rethrow_exception(outcome);
    } catch (const DaemonRequestException& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.status(), c.status);
      EXPECT_FALSE(e.cause()) << "wrapped a second time";
    }
  }
}

TEST_F(RestClient, ConnectionFailuresBecomeDaemonRequestFailures) {
  HttpClient http(fixture.dir() / "nobody.socket");
  try {
    call(http, http::verb::get, "/echo");
    ADD_FAILURE();
  } catch (const DaemonRequestException& e) {
    EXPECT_STREQ(e.what(), "Daemon request failed: status=null, body=null");
    EXPECT_FALSE(e.status());
    EXPECT_FALSE(e.body());
    EXPECT_NE(quill::util::FindCause<runtime::shared::SocketException>(e.cause()), nullptr);
    EXPECT_TRUE(runtime::shared::IsConnectionError(e.cause()));
  }
}

TEST_F(RestClient, UndecodableAnswerIsWrappedWithItsCause) {
  fixture.start();
  HttpClient http(fixture.socket());
  try {
    call(http, http::verb::get, "/status/200?body=nope");
    ADD_FAILURE();
  } catch (const DaemonRequestException& e) {
    EXPECT_NE(quill::util::FindCause<runtime::shared::JsonDecodingException>(e.cause()), nullptr);
  }
}

TEST_F(RestClient, CancellingTheCallerStaysACancellation) {
  fixture.start();
  HttpClient http(fixture.socket());
  std::atomic<bool> wrapped{false};
  auto scope = quill::runtime::MakeScope(quill::runtime::Context(quill::runtime::dispatchers::Default()));
  auto job = scope.Launch([&]() -> Task<void> {
    auto block = [&]() -> Task<void> {
      auto request = http.request(http::verb::get, "/slow");
      ClientResponse answer = co_await http.send(std::move(request));
      ExtensionsFuncs::throwOnError(answer);
    };
    try {
      co_await ExtensionsFuncs::handleExceptions(std::move(block));
    } catch (const DaemonRequestException&) {
      wrapped = true;
      throw;
    }
  });
  ASSERT_TRUE(slowStarted.await());
  job->Cancel("caller gone");
  quill::runtime::RunBlocking([job]() -> Task<void> { co_await quill::runtime::Join(job); });
  EXPECT_TRUE(quill::runtime::IsCancellation(job->CompletionCause()));
  EXPECT_FALSE(wrapped.load());
}

TEST_F(RestClient, ACancellationOfTheBlockItselfIsWrapped) {
  fixture.start();
  HttpClient http(fixture.socket());
  const auto outcome = quill::runtime::RunBlocking([&]() -> Task<std::exception_ptr> {
    auto block = [&]() -> Task<void> {
      // A time limit inside the block: its cancellation is not the caller's.
      auto limited = quill::runtime::WithTimeout(100ms, [&]() -> Task<void> {
        auto request = http.request(http::verb::get, "/slow");
        co_await http.send(std::move(request));
      });
      co_await limited;
    };
    try {
      co_await ExtensionsFuncs::handleExceptions(std::move(block));
    } catch (...) {
      co_return std::current_exception();
    }
    co_return nullptr;
  });
  try {
    std::rethrow_exception(outcome);
  } catch (const DaemonRequestException& e) {
    EXPECT_NE(quill::util::FindCause<quill::runtime::TimeoutCancellationException>(e.cause()), nullptr);
  } catch (...) {
    ADD_FAILURE() << "not wrapped";
  }
}

TEST_F(RestClient, KeptAliveConnectionLostWhileIdleIsReplaced) {
  fixture.start();
  HttpClient http(fixture.socket());
  EXPECT_EQ(call(http, http::verb::post, "/echo", probe::Note{"1", 1}).text, "1");
  // The server goes away and comes back: the idle connection is dead.
  fixture.stop();
  fixture.start();
  EXPECT_EQ(call(http, http::verb::post, "/echo", probe::Note{"2", 1}).text, "2");
  EXPECT_EQ(call(http, http::verb::post, "/echo", probe::Note{"3", 1}).text, "3");
}

}  // namespace
