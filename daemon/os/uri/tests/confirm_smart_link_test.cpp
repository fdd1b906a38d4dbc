// The smart-link confirmation: the golden body and its escaping, the retry schedule in virtual time
// with an injected post, and the real post against a loopback service that counts requests. The
// attempt's token reaches no log line.

#include "applib/http/tests/test_server.h"
#include "daemon/entities/testsupport/entities_test_support.h"
#include "daemon/os/uri/confirm_smart_link.h"

#include <gtest/gtest.h>

namespace app::daemon::uri::handler {
namespace {

namespace rt = quill::runtime;
using namespace std::chrono_literals;
using app::entities::testing::CapturedLog;
using app::logger::Level;
using rt::Task;
using Texts = std::vector<std::string>;

// The expected text is compared as one string, so key order, spacing and the lower-case outcome
// words are fixed here. The second case shows that empty values keep their keys and are written as
// "" rather than being left out.
TEST(SmartLinkBody, IsOneLineOfJsonInAFixedOrder) {
  EXPECT_EQ(ConfirmSmartLinkFuncs::buildBody("abc123", "tok", SmartLinkOutcome::ACKNOWLEDGED),
            R"({"schema_version":1,"attempt_id":"abc123","token":"tok","outcome":"acknowledged"})");
  EXPECT_EQ(ConfirmSmartLinkFuncs::buildBody("", "", SmartLinkOutcome::FAILED),
            R"({"schema_version":1,"attempt_id":"","token":"","outcome":"failed"})");
  const std::pair<std::string, std::string> escapes[] = {
      {"q\"b\\n\nf\fe\xc3\xa9", R"(q\"b\\n\nf\u000ce)" "\xc3\xa9"},
      {"\b\t\r\x01\x1f", R"(\b\t\r\u0001\u001f)"},
      {"slash/ del\x7f", "slash/ del\x7f"},
      {"plain42", "plain42"},
  };
  for (const auto& [text, escaped] : escapes) EXPECT_EQ(ConfirmSmartLinkFuncs::jsonEscape(text), escaped);
}

TEST(SmartLinkResults, OnlyNoContentSucceedsAndServerErrorsRetry) {
  // The rows sit on the edges of the ranges: 500 and 599 may be tried again, 499 and 600 may not.
  // A 200 is terminal rather than a success, because 204 alone counts as confirmed. A missing
  // status stands for a request that got no answer and is treated like a server error.
  const std::pair<std::optional<int32_t>, ResultKind> cases[] = {
      {204, ResultKind::Success},   {200, ResultKind::Terminal},  {404, ResultKind::Terminal},
      {499, ResultKind::Terminal},  {600, ResultKind::Terminal},  {101, ResultKind::Terminal},
      {500, ResultKind::Retriable}, {599, ResultKind::Retriable}, {std::nullopt, ResultKind::Retriable},
  };
  for (const auto& [status, kind] : cases) EXPECT_EQ(ConfirmSmartLinkFuncs::classify(status), kind);
}

// Runs a confirmation in virtual time; the post answers from `answers` (then 204) and records when
// each request went out.
std::vector<std::chrono::milliseconds> postTimes(std::vector<std::optional<int32_t>> answers) {
  auto dispatcher = rt::TestDispatcher::Create();
  std::vector<std::chrono::milliseconds> times;
  // The coroutine lambda reads its captures through the closure object, so post, times and answers
  // have to live until RunBlocking returns. They do, as locals of this function.
  ConfirmSmartLinkFuncs::Post post = [&](std::string, std::string) -> Task<std::optional<int32_t>> {
    times.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(dispatcher->Now()));
    // The time was pushed just before, so size minus one is the zero-based number of this request.
    // Past the end of answers the stub returns 204, which ends the run: {503} would give two
    // requests.
    const size_t index = times.size() - 1;
    co_return index < answers.size() ? answers[index] : std::optional<int32_t>(204);
  };
  // The test dispatcher supplies the clock, so the waits between attempts show up in Now() without
  // the test really sleeping.
  rt::RunBlocking([&]() -> Task<void> {
    co_await ConfirmSmartLinkFuncs::confirmSmartLink("id", "secret", SmartLinkOutcome::FAILED, "http://x/confirm", post);
  }, rt::Context(dispatcher));
  return times;
}

TEST(SmartLinkConfirmation, RetriesAfter200And500MillisecondsAtMostTwice) {
  using Times = std::vector<std::chrono::milliseconds>;
  // One capture spans the four runs below, so its debug lines add up and the indexes further down
  // depend on the order of those runs.
  CapturedLog log;
  EXPECT_EQ(postTimes({204}), (Times{0ms}));
  EXPECT_EQ(postTimes({503, 204}), (Times{0ms, 200ms}));
  // The run answered with 204 logs nothing at debug level, and {503, 204} logs its single retry.
  // That line keeps index 0.
  EXPECT_TRUE(log.messages(Level::DEBUG).size() == 1u);
  // The second wait starts after the second attempt, so the third request leaves at 200 + 500 =
  // 700 ms. The fourth answer is never asked for, which proves the limit of three requests.
  EXPECT_EQ(postTimes({503, 503, 503, 204}), (Times{0ms, 200ms, 700ms}));
  EXPECT_EQ(postTimes({std::nullopt, 500, 599}), (Times{0ms, 200ms, 700ms}));
  const Texts lines = log.messages(Level::DEBUG);
  // Index 0 belongs to the {503, 204} run, so indexes 1 to 3 are the three lines of the run with
  // three 503 answers: two retries and the final give-up. Index 4 then opens the run that begins
  // without a status.
  EXPECT_EQ(Texts(lines.begin() + 1, lines.begin() + 4),
            (Texts{"smart-link confirm: attempt 1 failed (status=503) for id, retrying",
                   "smart-link confirm: attempt 2 failed (status=503) for id, retrying",
                   "smart-link confirm: exhausted retries for id"}));
  EXPECT_EQ(lines[4], "smart-link confirm: attempt 1 failed (status=null) for id, retrying");
  // "secret" is the token postTimes passes in, and allText also covers levels other than the debug
  // lines checked above.
  EXPECT_EQ(log.allText().find("secret"), std::string::npos);
}

TEST(SmartLinkConfirmation, CancellationStopsTheRemainingAttempts) {
  auto dispatcher = rt::TestDispatcher::Create();
  int posts = 0;
  ConfirmSmartLinkFuncs::Post post = [&](std::string, std::string) -> Task<std::optional<int32_t>> {
    ++posts;
    // A 503 may be retried, so without the cancellation this stub would be called three times.
    co_return 503;
  };
  rt::RunBlocking([&]() -> Task<void> {
    const rt::Scope scope = co_await rt::CurrentScope();
    // The confirmation runs as a job of its own, so this coroutine can go on to the delay and
    // cancel it while it waits for its second attempt.
    auto job = scope.Launch([&]() -> Task<void> {
      co_await ConfirmSmartLinkFuncs::confirmSmartLink("id", "t", SmartLinkOutcome::FAILED, "http://x", post);
    });
    co_await rt::Delay(100ms);  // virtual: inside the first wait
    job->Cancel();
    // Joining lets the cancelled job finish before the block ends, so the count below is final and
    // the captured post is no longer in use.
    co_await rt::Join(job);
  }, rt::Context(dispatcher));
  EXPECT_EQ(posts, 1);
}

using app::daemon::network::testing::RecordedRequest;
using app::daemon::network::testing::Reply;
using app::daemon::network::testing::TestServer;

// The real post against a service that answers `status` every time; the number of requests it got.
size_t requestsFor(int status, std::vector<RecordedRequest>* seen = nullptr) {
  // The handler ignores the request and its index, so a retried request gets the same status
  // again. For 503 that drives the confirmation to its limit.
  TestServer server([status](const RecordedRequest&, size_t) { return Reply{status}; });
  rt::RunBlocking([&]() -> Task<void> {
    // No post is passed here, so the default one sends real HTTP requests. With the default
    // dispatcher the retry waits also pass in real time.
    co_await ConfirmSmartLinkFuncs::confirmSmartLink("a-1", "tok-secret", SmartLinkOutcome::ACKNOWLEDGED, server.url("/confirm"));
  }, rt::Context(rt::dispatchers::Default()));
  // The list is handed out before the function returns, because the server and its records end
  // with this scope.
  if (seen) *seen = server.requests();
  return server.requests().size();
}

TEST(SmartLinkConfirmation, RealPostsCountAsTheServiceAnswers) {
  CapturedLog log;
  std::vector<RecordedRequest> seen;
  EXPECT_EQ(requestsFor(204, &seen), 1u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/confirm");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"schema_version":1,"attempt_id":"a-1","token":"tok-secret","outcome":"acknowledged"})");
  // 200 and 409 are both terminal, so each costs one request even though neither confirms
  // anything.
  EXPECT_EQ(requestsFor(200), 1u);
  EXPECT_EQ(requestsFor(409), 1u);
  EXPECT_EQ(requestsFor(503), 3u);  // the client itself does not retry
  EXPECT_EQ(log.allText().find("tok-secret"), std::string::npos);
}

TEST(SmartLinkConfirmation, AnUnreachableServiceIsThreeTransportFailures) {
  CapturedLog log;
  std::string url;
  {
    // The server is started only to obtain a loopback address that was just in use; it stops at
    // the end of the block, while the URL copied out stays usable.
    TestServer closed([](const RecordedRequest&, size_t) { return Reply{204}; });
    url = closed.url("/confirm");
  }  // nothing listens there any more
  rt::RunBlocking([&]() -> Task<void> {
    co_await ConfirmSmartLinkFuncs::confirmSmartLink("a-2", "t", SmartLinkOutcome::FAILED, url);
  }, rt::Context(rt::dispatchers::Default()));
  int transport = 0, retries = 0, exhausted = 0;
  for (const auto& line : log.messages(Level::DEBUG)) {
    // Only the start of the line is compared, since the text after the colon comes from the
    // transport and can differ between platforms.
    if (line.rfind("transport error posting to " + url + ": ", 0) == 0) ++transport;
    if (line == "smart-link confirm: attempt 1 failed (status=null) for a-2, retrying" ||
        line == "smart-link confirm: attempt 2 failed (status=null) for a-2, retrying") {
      ++retries;
    }
    if (line == "smart-link confirm: exhausted retries for a-2") ++exhausted;
  }
  // Each of the three attempts logs its own transport error. The first two are followed by a retry
  // line and the third by the exhausted line, hence 3, 2 and 1.
  EXPECT_EQ(transport, 3);
  EXPECT_EQ(retries, 2);
  EXPECT_EQ(exhausted, 1);
}

}  // namespace
}  // namespace app::daemon::uri::handler
