/*
 * Exercises the libcurl client against local test servers, mostly through clients built from a
 * Fixture. Its settings record retry waits instead of sleeping and fix the jitter at 123 ms, so
 * tests can compare exact waits and count the requests a server saw. Later groups cover redirects
 * between two servers, TLS trust with certificates made for the test, and cancellation through
 * both a runtime job and a stop token.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>
#include <future>
#include <set>

#include "applib/http/default_http_client.h"
#include "applib/http/tests/test_server.h"
#include "applib/network/tests/test_certificates.h"
#include "applib/network/user_agent.h"
#include "kernel/runtime/errors.h"
#include "kernel/runtime/scope.h"

namespace app::daemon::network {
namespace {

using namespace std::chrono_literals;
using testing::Reply;
using testing::TestServer;
using ::testing::ElementsAre;
using std::chrono::milliseconds;

// Settings whose waits are recorded instead of slept, with a fixed jitter.
struct Fixture {
  // Declared before settings, whose sleep function appends to it.
  std::vector<milliseconds> waits;
  // The sleep function captures this, so a Fixture must stay where it is and outlive the clients
  // made from it.
  HttpClientSettings settings = [this] {
    auto s = DefaultHttpClientProvider::defaultSettings("1.2.3");
    s.sleep = [this](milliseconds wait, std::stop_token) { waits.push_back(wait); };
    s.jitter = [] { return int64_t{123}; };
    s.trust = {nullptr, nullptr};
    return s;
  }();
  // Copies the settings at the time of the call, so a test has to change them before asking for a
  // client.
  std::unique_ptr<HttpClient> client() { return makeCurlHttpClient(settings); }
};

Reply status(int code, Headers headers = {}) { return Reply{code, std::move(headers), "body " + std::to_string(code)}; }

TEST(HttpClientTest, UserAgentIsAddedUnlessTheRequestSetsOne) {
  Fixture f;
  TestServer server([](const auto&, size_t) { return status(200); });
  auto client = f.client();
  client->execute({.url = server.url("/a")});
  // The lower-case name checks that the lookup ignores letter case; otherwise the default would be
  // added as a second header.
  client->execute({.url = server.url("/b"), .headers = {{"user-agent", "custom/1"}}});
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("User-Agent"), app::network::http::userAgentString("Velmora Daemon / 1.2.3"));
#if defined(_WIN32)
  constexpr const char* kSystem = "Windows";
#else
  constexpr const char* kSystem = "Linux";
#endif
  EXPECT_THAT(*requests[0].header("User-Agent"), ::testing::StartsWith(std::string("Velmora Daemon / 1.2.3 (") + kSystem + "; "));
  EXPECT_EQ(requests[1].header("User-Agent"), "custom/1");
}

TEST(HttpClientTest, ServerErrorsAreRetriedThreeTimesWithGrowingJitteredWaits) {
  Fixture f;
  TestServer server([](const auto&, size_t) { return status(503); });
  const auto response = f.client()->execute({.url = server.url("/busy")});
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.body, "body 503");
  // One first attempt plus three retries.
  EXPECT_EQ(server.requests().size(), 4u);
  // The base doubles from 500 to 1000 to 2000 ms, and the fixed 123 ms is added to each. The last
  // answer is returned without a further wait.
  EXPECT_THAT(f.waits, ElementsAre(623ms, 1123ms, 2123ms));
}

TEST(HttpClientTest, RetryAfterLengthensTheWait) {
  Fixture f;
  TestServer server([](const auto&, size_t index) { return index == 0 ? status(503, {{"Retry-After", "3"}}) : status(200); });
  const auto response = f.client()->execute({.method = "POST", .url = server.url("/x"), .body = "payload"});
  EXPECT_EQ(response.status, 200);
  // The server's 3 s exceed the computed 500 + 123 = 623 ms, so they replace it and no jitter is
  // added on top.
  EXPECT_THAT(f.waits, ElementsAre(3000ms));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, "payload");  // the same request again
}

TEST(HttpClientTest, ClientErrorsAreAnswersAtOnce) {
  Fixture f;
  TestServer server([](const auto&, size_t) { return status(404); });
  EXPECT_EQ(f.client()->execute({.url = server.url("/missing")}).status, 404);
  EXPECT_EQ(server.requests().size(), 1u);
  // A 4xx status is outside the default retry rule, so it comes back as an ordinary answer.
  EXPECT_TRUE(f.waits.empty());
}

// Takes the body of every answer as it arrives.
struct TakingSink final : BodySink {
  std::vector<int> statuses;
  std::string body;
  bool onHeaders(int status, const Headers&, const std::stop_token&) override {
    statuses.push_back(status);
    // Returning true takes the body, which leaves the response's own body empty and rules out a
    // retry.
    return true;
  }
  void onData(std::string_view bytes, const std::stop_token&) override { body.append(bytes); }
};

TEST(HttpClientTest, AnAnswerASinkTookIsNeverRetried) {
  Fixture f;
  TestServer server([](const auto&, size_t) { return status(503); });
  auto sink = std::make_shared<TakingSink>();
  EXPECT_EQ(f.client()->execute({.url = server.url("/busy"), .sink = sink}).status, 503);
  // The same 503 without a sink would have produced four requests.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_THAT(sink->statuses, ElementsAre(503));
  EXPECT_EQ(sink->body, "body 503");
  EXPECT_TRUE(f.waits.empty());
}

// Port 0 lets the system choose a free port. The acceptor closes on return, so nothing listens
// there afterwards.
int unusedPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

TEST(HttpClientTest, RefusedConnectionsAreTriedFourTimes) {
  Fixture f;
  EXPECT_THROW(f.client()->execute({.url = "http://127.0.0.1:" + std::to_string(unusedPort()) + "/"}),
               HttpConnectionException);
  // No server exists to count the attempts, so the waits stand in for them: three waits separate
  // four attempts.
  EXPECT_EQ(f.waits.size(), 3u);
}

TEST(HttpClientTest, SilentServerEndsWithRequestTimeoutAndNoRetry) {
  Fixture f;
  // Applies to the first request below. The second carries its own 200 ms, which takes precedence
  // over the client's value.
  f.settings.requestTimeout = 300ms;
  TestServer server([](const auto&, size_t) { return Reply{.hang = true}; });
  EXPECT_THROW(f.client()->execute({.url = server.url("/slow")}), HttpRequestTimeoutException);
  EXPECT_THROW(f.client()->execute({.url = server.url("/slow"), .timeout = 200ms}), HttpRequestTimeoutException);
  // One request per execute call: a request time-out is not retried by default.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_TRUE(f.waits.empty());
}

TEST(HttpClientTest, TheAnswersTextIsReadInTheCharsetItNames) {
  Fixture f;
  TestServer server([](const testing::RecordedRequest& request, size_t) {
    // Byte E9 is "é" in ISO-8859-1 and becomes C3 A9 in UTF-8. The other answer names no charset,
    // so its bytes are already read as UTF-8 and both texts come out equal.
    if (request.target == "/latin") return Reply{200, {{"Content-Type", "application/json; charset=ISO-8859-1"}}, "\"caf\xE9\""};
    return Reply{200, {{"Content-Type", "application/json"}}, "\"caf\xC3\xA9\""};
  });
  auto client = f.client();
  EXPECT_EQ(client->execute({.url = server.url("/latin")}).text(), "\"caf\xC3\xA9\"");
  EXPECT_EQ(client->execute({.url = server.url("/utf8")}).text(), "\"caf\xC3\xA9\"");
}

TEST(HttpClientTest, RetryDelayTable) {
  const auto settings = DefaultHttpClientProvider::defaultSettings("1");
  struct Case {
    int retry;
    std::optional<std::string> retryAfter;
    int64_t jitter;
    milliseconds expected;
  };
  // The first rows cover growth and the cap: retry 3 gives 500 * 4 + 499 = 2499, and retry 6 would
  // give 16000 but stops at 10000. Then whole-number Retry-After values compete with the computed
  // wait: "3" beats 600 ms, while "1" loses to 2100 ms. The remaining values are not whole numbers
  // of seconds and leave the wait at 500 ms.
  const std::vector<Case> cases = {
      {1, std::nullopt, 0, 500ms},     {1, std::nullopt, 499, 999ms}, {2, std::nullopt, 0, 1000ms},
      {3, std::nullopt, 499, 2499ms},  {6, std::nullopt, 0, 10000ms}, {40, std::nullopt, 7, 10007ms},
      {1, "3", 100, 3000ms},           {3, "1", 100, 2100ms},         {1, "0", 5, 505ms},
      {1, "1.5", 0, 500ms},            {1, "-3", 0, 500ms},           {1, "Wed, 21 Oct 2015 07:28:00 GMT", 0, 500ms},
      {1, "", 0, 500ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retryDelay(settings, c.retry, c.retryAfter, c.jitter), c.expected)
        << c.retry << " " << c.retryAfter.value_or("-");
  }
}

TEST(HttpClientTest, DefaultJitterStaysWithin0To499AndVaries) {
  // The waits are recorded, the jitter is the client's own: each wait is its base plus the jitter.
  Fixture f;
  // An empty function makes the client's constructor install its default generator.
  f.settings.jitter = nullptr;
  TestServer server([](const auto&, size_t) { return status(503); });
  auto client = f.client();
  for (int i = 0; i < 20; ++i) client->execute({.url = server.url("/busy")});
  // Each of the 20 calls runs out of retries and records three waits.
  ASSERT_EQ(f.waits.size(), 60u);
  std::set<int64_t> jitters;
  for (size_t i = 0; i < f.waits.size(); ++i) {
    // The position within a call gives the base to subtract: i % 3 of 0, 1 and 2 stands for 500,
    // 1000 and 2000 ms. A wait of 1240 at i = 4 therefore means a jitter of 240.
    const int64_t jitter = f.waits[i].count() - (int64_t{500} << (i % 3));
    EXPECT_GE(jitter, 0) << i;
    EXPECT_LE(jitter, 499) << i;
    jitters.insert(jitter);
  }
  // Sixty draws from 500 values practically always give far more than ten distinct ones, so the
  // check catches a constant generator without failing by chance.
  EXPECT_GT(jitters.size(), 10u) << "the jitter hardly varies";
}

TEST(HttpClientRedirectTest, CredentialsStayWithinTheOriginOnly) {
  Fixture f;
  // A second server has a different origin because its port differs. It is created first, as the
  // other server's handler refers to it.
  TestServer other([](const auto&, size_t) { return status(200); });
  TestServer server([&](const testing::RecordedRequest& request, size_t) {
    // The first redirect is relative and stays within the origin; the second leaves it. The chain
    // thus tests keeping and dropping credentials in one call.
    if (request.target == "/start") return status(302, {{"Location", "/same"}});
    if (request.target == "/same") return status(307, {{"Location", other.url("/elsewhere")}});
    return status(500);
  });
  const auto response = f.client()->execute({.url = server.url("/start"),
                                             .headers = {{"Authorization", "Bearer secret"}, {"Cookie", "sid=1"}}});
  EXPECT_EQ(response.status, 200);
  // The response reports the address of the last hop, not the one requested.
  EXPECT_EQ(response.url, other.url("/elsewhere"));
  const auto first = server.requests();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].header("Authorization"), "Bearer secret");
  EXPECT_EQ(first[1].header("Cookie"), "sid=1");
  const auto second = other.requests();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(second[0].header("Cookie"), std::nullopt);
  // Leaving the origin removes credentials, not the other headers.
  EXPECT_TRUE(second[0].header("User-Agent").has_value());
}

TEST(HttpClientRedirectTest, MethodRules) {
  Fixture f;
  TestServer server([](const testing::RecordedRequest& request, size_t) {
    // The three redirect paths cover a 303 that turns POST into GET, a 307 that preserves the
    // request, and a 302 that never ends.
    if (request.target == "/see-other") return status(303, {{"Location", "/result"}});
    if (request.target == "/temporary") return status(307, {{"Location", "/result"}});
    if (request.target == "/loop") return status(302, {{"Location", "/loop"}});
    return status(200);
  });
  auto client = f.client();
  client->execute({.method = "POST", .url = server.url("/see-other"), .headers = {{"Content-Type", "text/plain"}}, .body = "b"});
  client->execute({.method = "POST", .url = server.url("/temporary"), .body = "kept"});
  const auto requests = server.requests();
  // Two calls with one redirect each: entries 0 and 2 are the original POSTs, entries 1 and 3 the
  // requests for /result.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
  // The header described a body that is no longer sent, so it goes together with the body.
  EXPECT_EQ(requests[1].header("Content-Type"), std::nullopt);
  EXPECT_EQ(requests[3].method, "POST");
  EXPECT_EQ(requests[3].body, "kept");
  // The default limit of 20 redirects ends the loop. The exception is not a connection failure, so
  // the empty wait list below shows that the chain was not started again.
  EXPECT_THROW(client->execute({.url = server.url("/loop")}), HttpRedirectException);
  EXPECT_TRUE(f.waits.empty());
}

// Supplies a server context whose certificate is signed by a root made for the test, so trust
// depends on whether a client is given that root.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tls.use_certificate(boost::asio::buffer(leaf.certPem()), boost::asio::ssl::context::pem);
    tls.use_private_key(boost::asio::buffer(leaf.keyPem()), boost::asio::ssl::context::pem);
  }
  app::network::testing::KeyAndCert root = app::network::testing::makeCertificate("Corporate Root", nullptr, 10);
  // Signed by root, so it must be declared after it: members are initialised in declaration order.
  app::network::testing::KeyAndCert leaf = app::network::testing::makeCertificate("localhost", &root, 11);
  boost::asio::ssl::context tls{boost::asio::ssl::context::tls_server};
};

TEST_F(TlsTest, OsTrustedRootIsTrustedAndHttpsNeverRedirectsToHttp) {
  TestServer plain([](const auto&, size_t) { return status(200); });
  TestServer secure([&](const testing::RecordedRequest& request, size_t) {
    if (request.target == "/down") return status(302, {{"Location", plain.url("/insecure")}});
    return status(200);
  }, &tls);
  Fixture trusting;
  // The root arrives through the second trust source, the one that returns a list of certificates.
  trusting.settings.trust = {nullptr, [this] { return std::vector<app::network::X509Ptr>{root.cert}; }};
  auto client = trusting.client();
  EXPECT_EQ(client->execute({.url = secure.url("/ok")}).status, 200);
  EXPECT_THROW(client->execute({.url = secure.url("/down")}), HttpRedirectException);
  // The refusal has to come before any request reaches the plain server; the exception alone would
  // not prove that.
  EXPECT_TRUE(plain.requests().empty());

  Fixture untrusting;
  // Without the root the server's chain cannot be verified, and the failed handshake surfaces as a
  // connection failure.
  EXPECT_THROW(untrusting.client()->execute({.url = secure.url("/ok")}), HttpConnectionException);
  EXPECT_EQ(untrusting.waits.size(), 3u);  // a failed handshake is retried
}

TEST_F(TlsTest, AProviderReadsTheTrustOnceAndEveryClientVerifiesWithIt) {
  TestServer secure([](const auto&, size_t) { return status(200); }, &tls);
  Fixture f;
  int reads = 0;
  f.settings.trust = {nullptr, [&] {
                        // Counts how often the certificates are read. Three clients below must
                        // share the result of a single read.
                        ++reads;
                        return std::vector<app::network::X509Ptr>{root.cert};
                      }};
  DefaultHttpClientProvider provider(f.settings);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(provider.httpClient()->execute({.url = secure.url("/ok")}).status, 200);
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(f.waits.empty());
}

TEST(HttpClientCancellationTest, CancellingTheTaskAbortsTheTransfer) {
  Fixture f;
  TestServer server([](const auto&, size_t) { return Reply{.hang = true}; });
  auto client = f.client();
  const auto started = std::chrono::steady_clock::now();
  bool cancelled = false;
  quill::runtime::RunBlocking([&](quill::runtime::Scope scope) -> quill::runtime::Task<void> {
    auto job = scope.Launch([&]() -> quill::runtime::Task<void> {
      HttpRequest request{.url = server.url("/hang")};  // no braced temporaries in co_await (GCC 12)
      co_await client->send(std::move(request));
    });
    // Gives the request time to reach the hanging server, so the cancellation meets a running
    // transfer.
    co_await quill::runtime::Delay(200ms);
    job->Cancel();
    co_await quill::runtime::Join(job);
    cancelled = job->IsCancelled();
  });
  EXPECT_TRUE(cancelled);
  // Well below the 15 s request time-out, which shows that the cancellation ended the transfer and
  // not the time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(HttpClientCancellationTest, SendReturnsTheAnswerAndStopInterruptsRetryWaits) {
  Fixture f;
  TestServer server([](const auto&, size_t) { return status(201); });
  auto client = f.client();
  const auto response = quill::runtime::RunBlocking([&]() -> quill::runtime::Task<HttpResponse> {
    HttpRequest request{.url = server.url("/created")};
    co_return co_await client->send(std::move(request));
  });
  EXPECT_EQ(response.status, 201);

  // The client's own wait, of 20 s as the answer asks; the stop comes once the first answer is out.
  std::promise<void> answered;
  // The promise may be fulfilled just once, since a second set_value would throw; hence the test
  // for the first request.
  TestServer busy([&](const auto&, size_t index) {
    if (index == 0) answered.set_value();
    return status(503, {{"Retry-After", "20"}});
  });
  // Fresh settings instead of the fixture's, so that the client really sleeps and the stop has a
  // wait to interrupt.
  auto settings = DefaultHttpClientProvider::defaultSettings("1");
  settings.trust = {nullptr, nullptr};
  auto waiting = makeCurlHttpClient(settings);
  std::stop_source stop;
  // execute blocks, so it runs on a thread of its own while this one requests the stop.
  auto result = std::async(std::launch::async, [&] { waiting->execute({.url = busy.url("/busy")}, stop.get_token()); });
  ASSERT_EQ(answered.get_future().wait_for(20s), std::future_status::ready);
  const auto stopped = std::chrono::steady_clock::now();
  stop.request_stop();
  EXPECT_THROW(result.get(), quill::runtime::CancellationException);
  // The answer asked for 20 s, so finishing sooner means the wait was interrupted.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 20s) << "the stop did not cut the wait short";
  // The stop also prevents the retry that would have followed the wait.
  EXPECT_EQ(busy.requests().size(), 1u);
}

}  // namespace
}  // namespace app::daemon::network
