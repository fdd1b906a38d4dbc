#include "daemon/remdev/thinclient/download_util.h"

#include <gmock/gmock.h>

#include <future>

#include "applib/http/tests/test_server.h"
#include "daemon/remdev/thinclient/download_errors.h"
#include "daemon/remdev/thinclient/tests/fixtures.h"
#include "kernel/runtime/runtime.h"

namespace app::daemon::products::larkspur::remDev::vrzc::downloader::utils {
namespace {

using namespace std::chrono_literals;
using app::daemon::network::testing::Reply;
using app::daemon::network::testing::TestServer;
using quill::runtime::Task;
using thinclient_test::CapturedLog;
using thinclient_test::RecordingProvider;
using thinclient_test::TempDir;
using thinclient_test::slurp;
using thinclient_test::spit;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
namespace rt = quill::runtime;

struct Progress {
  int64_t bytes;
  std::optional<int64_t> total;
  bool operator==(const Progress&) const = default;
};

struct Download {
  RecordingProvider provider;
  TempDir dir;
  fs::path target = dir.path / "a" / "b" / "file.bin";
  std::vector<Progress> reports;

  void run(const std::string& url) {
    rt::RunBlocking([&]() -> Task<void> {
      ProgressCallback record = [this](int64_t bytes, std::optional<int64_t> total) -> Task<void> {
        reports.push_back({bytes, total});
        co_return;
      };
      co_await downloadToFile(provider, app::uri::Uri::parse(url), target, record);
    });
  }
};

template <class E>
E failureOf(Download& download, const std::string& url) {
  try {
    download.run(url);
  } catch (const E& failure) {
    return failure;
  }
  throw std::runtime_error("no failure of the expected kind");
}

TEST(DownloadToFileTest, StreamsTheBodyAndReportsEveryChunk) {
  const std::string body(100000, 'x');
  TestServer server([&](const auto&, size_t) { return Reply{200, {}, body}; });
  Download download;
  spit(download.target, "old content that is longer than nothing");
  download.run(server.url("/archive"));
  EXPECT_EQ(slurp(download.target), body);
  ASSERT_GE(download.reports.size(), 2u);
  EXPECT_EQ(download.reports.front(), (Progress{0, 100000}));
  EXPECT_EQ(download.reports.back(), (Progress{100000, 100000}));
  for (size_t i = 1; i < download.reports.size(); ++i) EXPECT_GT(download.reports[i].bytes, download.reports[i - 1].bytes);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(server.requests()[0].header("Range"));
}

TEST(DownloadToFileTest, AnnouncedLengthsOfNothingAndNone) {
  TestServer server([](const auto& request, size_t) {
    if (request.target == "/empty") return Reply{200, {}, ""};
    return Reply{.status = 200, .body = "abc", .noContentLength = true};
  });
  Download empty;
  empty.run(server.url("/empty"));
  EXPECT_EQ(slurp(empty.target), "");
  EXPECT_THAT(empty.reports, ElementsAre(Progress{0, 0}));
  Download unknown;
  unknown.run(server.url("/unknown"));
  EXPECT_EQ(slurp(unknown.target), "abc");
  for (const auto& report : unknown.reports) EXPECT_FALSE(report.total);
}

TEST(DownloadToFileTest, NotFoundFailsAtOnceAndLeavesNoFile) {
  TestServer server([](const auto&, size_t) { return Reply{404, {}, "no such build"}; });
  CapturedLog log;
  Download download;
  const auto failure = failureOf<NotFoundException>(download, server.url("/missing"));
  EXPECT_EQ(failure.url, server.url("/missing"));
  EXPECT_FALSE(failure.cause());
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(download.target));
  EXPECT_TRUE(fs::is_directory(download.target.parent_path()));
  EXPECT_THAT(log.errors(), ElementsAre("Failed to download file from " + server.url("/missing") + " (HTTP 404)\nno such build",
                                        "Failed to download file from " + server.url("/missing")));
}

TEST(DownloadToFileTest, AFailedAnswersBodyIsLoggedUpTo64KiB) {
  const std::string body = std::string(64 * 1024, 'e') + "beyond the limit";
  TestServer server([&](const auto&, size_t) { return Reply{400, {}, body}; });
  CapturedLog log;
  Download download;
  failureOf<UnexpectedHttpStatusException>(download, server.url("/bad"));
  const auto errors = log.errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "Failed to download file from " + server.url("/bad") + " (HTTP 400)\n" + body.substr(0, 64 * 1024));
}

TEST(DownloadToFileTest, RetryableStatusesWaitAndGiveUpAfterSixAttempts) {
  struct Case {
    int status;
    std::optional<std::string> retryAfter;
    size_t attempts;
    std::vector<milliseconds> waits;
  };
  const std::vector<milliseconds> grown = {500ms, 750ms, 1125ms, 1687ms, 2531ms};
  const Case cases[] = {
      {503, std::nullopt, 6, grown},
      {429, std::nullopt, 6, grown},
      {503, "30", 6, {30000ms, 30000ms, 30000ms, 30000ms, 30000ms}},
      {503, "31", 1, {}},
      {503, "Wed, 21 Oct 2026 07:28:00 GMT", 6, grown},
      {500, std::nullopt, 6, grown},
      {403, std::nullopt, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.retryAfter.value_or("-"));
    TestServer server([&](const auto&, size_t) {
      app::daemon::network::Headers headers;
      if (c.retryAfter) headers.emplace_back("Retry-After", *c.retryAfter);
      return Reply{c.status, headers, "busy"};
    });
    Download download;
    const auto failure = failureOf<UnexpectedHttpStatusException>(download, server.url("/x"));
    EXPECT_EQ(failure.statusCode, c.status);
    EXPECT_EQ(std::string(failure.what()), "Failed to download " + server.url("/x") + " (HTTP " + std::to_string(c.status) + ")");
    EXPECT_EQ(server.requests().size(), c.attempts);
    EXPECT_EQ(download.provider.waits(), c.waits);
  }
}

TEST(DownloadToFileTest, FailuresWithoutAnAnswerAreRetried) {
  Download refused;
  int port;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
  }
  const auto network = failureOf<NetworkException>(refused, "http://127.0.0.1:" + std::to_string(port) + "/x");
  EXPECT_TRUE(network.cause());
  EXPECT_EQ(refused.provider.waits().size(), 5u);

  TestServer silent([](const auto&, size_t) { return Reply{.hang = true}; });
  Download stalled;
  stalled.provider.socketTimeout = 300ms;
  const auto timeout = failureOf<TimeoutException>(stalled, silent.url("/x"));
  EXPECT_EQ(std::string(timeout.what()), "Timed out while downloading " + silent.url("/x"));
  EXPECT_EQ(silent.requests().size(), 6u);
}

TEST(DownloadToFileTest, FailuresWhileTheBodyStreamsAreNotRetried) {
  const std::string body(50000, 'y');
  TestServer server([&](const auto& request, size_t) {
    return Reply{.status = 200, .body = body, .partial = 20000, .stallAfterPart = request.target == "/stall"};
  });
  Download cut;
  failureOf<NetworkException>(cut, server.url("/cut"));
  EXPECT_FALSE(fs::exists(cut.target));
  Download stalled;
  stalled.provider.socketTimeout = 300ms;
  failureOf<TimeoutException>(stalled, server.url("/stall"));
  EXPECT_FALSE(fs::exists(stalled.target));
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(DownloadToFileTest, ClientSettingsAreTheDownloadTables) {
  RecordingProvider provider;
  vrzcDownloader(provider);
  const auto& s = provider.seen;
  EXPECT_EQ(s.maxRetries, 5);
  EXPECT_EQ(s.connectTimeout, 10000ms);
  EXPECT_EQ(s.socketTimeout, 30000ms);
  EXPECT_FALSE(s.requestTimeout);
  EXPECT_EQ(app::daemon::network::retryDelay(s, 6, std::nullopt, 0), 3796ms);
  EXPECT_EQ(app::daemon::network::retryDelay(s, 30, std::nullopt, 499), 60499ms);
}

TEST(DownloadToFileTest, CancellingMidBodyRemovesTheFileWithoutAnErrorLine) {
  TestServer server([](const auto&, size_t) {
    return Reply{.status = 200, .body = std::string(40000, 'z'), .partial = 10000, .stallAfterPart = true};
  });
  CapturedLog log;
  Download download;
  const bool cancelled = thinclient_test::cancelOnceStarted([&](rt::Channel<int> started) -> Task<void> {
    ProgressCallback signal = [started](int64_t bytes, std::optional<int64_t>) -> Task<void> {
      if (bytes > 0) started.TrySend(1);
      co_return;
    };
    co_await downloadToFile(download.provider, app::uri::Uri::parse(server.url("/big")), download.target, signal);
  });
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(fs::exists(download.target));
  EXPECT_TRUE(log.errors().empty());
}

TEST(DownloadToFileTest, AFailingProgressCallbackEndsTheDownload) {
  TestServer server([](const auto&, size_t) { return Reply{200, {}, std::string(30000, 'q')}; });
  Download download;
  EXPECT_THROW(rt::RunBlocking([&]() -> Task<void> {
                 ProgressCallback failing = [](int64_t bytes, std::optional<int64_t>) -> Task<void> {
                   if (bytes > 0) throw quill::util::IllegalStateException("callback failed");
                   co_return;
                 };
                 co_await downloadToFile(download.provider, app::uri::Uri::parse(server.url("/x")), download.target, failing);
               }),
               quill::util::IllegalStateException);
  EXPECT_FALSE(fs::exists(download.target));
}

TEST(UriUtilTest, ComponentsAreReplacedAndReEncoded) {
  const auto uri = app::uri::Uri::parse("https://user@host:8443/a%20b/c.tar.gz?x=1#frag");
  EXPECT_EQ(withQuery(uri, std::nullopt).text(), "https://user@host:8443/a%20b/c.tar.gz#frag");
  EXPECT_EQ(withFragment(withQuery(uri, std::nullopt), std::nullopt).text(), "https://user@host:8443/a%20b/c.tar.gz");
  EXPECT_EQ(withPath(uri, "/a b/c.tar.gz.sha256").text(), "https://user@host:8443/a%20b/c.tar.gz.sha256?x=1#frag");
  EXPECT_EQ(withPath(app::uri::Uri::parse("http://h/x%2Fy"), "/x/y").text(), "http://h/x/y");
}

}  // namespace
}  // namespace app::daemon::products::larkspur::remDev::vrzc::downloader::utils
