// The reporting switch and the appender, end to end: records logged through a real logging set-up
// reach a loopback error-report service as gzip-compressed forms.

#include "applib/http/default_http_client.h"
#include "applib/http/tests/test_server.h"
#include "applib/logger/logger.h"
#include "applib/logger/recording_logger.h"
#include "daemon/core/shared/info.h"
#include "daemon/logging/log_setup.h"
#include "daemon/observability/corvane_appender.h"
#include "kernel/base/errors.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

namespace app::daemon::observability::corvane {
namespace {

namespace fs = std::filesystem;
using app::daemon::config::DaemonConfig;
using app::daemon::logging::LoggerContext;
using app::daemon::logging::LoggerSetupFuncs;
using app::daemon::network::testing::RecordedRequest;
using app::daemon::network::testing::Reply;
using app::daemon::network::testing::TestServer;

std::string gunzip(const std::string& bytes) {
  z_stream stream{};
  // 15 allows the largest window and the added 16 makes zlib accept the gzip format alone, so a
  // zlib-wrapped or raw deflate body ends in an error at inflate.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  // Z_FINISH expects room for the entire output: a form over 1 MiB would give Z_BUF_ERROR instead
  // of Z_STREAM_END, so a larger form needs a larger buffer here.
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(stream.avail_in, 0u);  // one member, nothing after it
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

// The decoded text's pairs, values still encoded.
std::vector<std::pair<std::string, std::string>> pairsOf(const std::string& form) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::istringstream in(form);
  for (std::string pair; std::getline(in, pair, '&');) {
    const size_t equals = pair.find('=');
    // Splits at the first equals sign, so a=b=c gives a and b=c. Without one, find answers npos,
    // substr(0, npos) takes the whole piece as the name and the value is empty.
    pairs.emplace_back(pair.substr(0, equals), equals == std::string::npos ? "" : pair.substr(equals + 1));
  }
  return pairs;
}

std::string field(const std::string& form, const std::string& name) {
  for (const auto& [key, value] : pairsOf(form))
    if (key == name) return value;
  return "<absent>";
}

// Clients that try each request once, so a failed request is not sent again and the tests can
// count requests exactly.
class NoRetries final : public app::daemon::network::HttpClientProvider {
 public:
  std::unique_ptr<app::daemon::network::HttpClient> httpClient() override {
    auto settings = app::daemon::network::DefaultHttpClientProvider::defaultSettings("0.9.10154");
    settings.maxRetries = 0;
    return app::daemon::network::makeCurlHttpClient(settings);
  }
};

// The server's requests as they arrive, for the test to wait on.
class Arrivals {
 public:
  void add(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    changed_.notify_all();
  }
  // The first `count` requests; fails the test when they do not come (a lost report, not a timing).
  std::vector<RecordedRequest> await(size_t count) {
    // Takes a minimum: the copy holds all requests so far, so tests that want an exact number
    // check the size themselves. EXPECT_TRUE does not end the test on a timeout, and the shorter
    // vector is returned, which is why a size assertion stands before indexing.
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= count; }));
    return requests_;
  }
  size_t size() {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RecordedRequest> requests_;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class CorvaneTest : public ::testing::Test {
 protected:
  // Done once for the suite and before any report, because the host id is computed on first use
  // and then kept for the process: a new data directory for each test would no longer match the id
  // in the forms.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/vcor-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    ::setenv("VELMORA_DAEMON_LOG_DIRECTORY", (dir_ / "logs").c_str(), 1);
    ::setenv("VELMORA_DAEMON_DATA_DIRECTORY", (dir_ / "data").c_str(), 1);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static std::shared_ptr<const DaemonConfig> config(const std::string& mode, const std::string& endpoint) {
    nlohmann::json json = {{"observability.corvane.endpoint", endpoint}};
    // An empty mode leaves the key out altogether, which tests the default and not an empty
    // setting.
    if (!mode.empty()) json["observability.corvane.reporting"] = mode;
    return std::make_shared<const DaemonConfig>(json);
  }
  // Runs body inside a daemon logging set-up with reporting switched on by `config`; answers the
  // log file's text.
  template <class F>
  std::string withReporting(const DaemonConfig& config, F body) {
    // A new file for each run keeps a test's log searches to its own records; the counter is
    // static because gtest makes a new fixture object for each test.
    const fs::path file = dir_ / "logs" / ("daemon-" + std::to_string(++runs_) + ".log");
    LoggerSetupFuncs::withLogger(false, file, true, [&] {
      ReportingFuncs::sendErrorsToCorvane(std::make_shared<NoRetries>(), config);
      body();
      return 0;
    });
    // Read after withLogger has returned: by then the reporter has been stopped, so the outcome of
    // the last report is in the text too.
    return readFile(file);
  }
  static void logError(const std::string& message, std::exception_ptr failure) {
    app::logger::taggedLogger("test")->error(message, std::move(failure));
  }
  static std::exception_ptr failure(const std::string& message) {
    return std::make_exception_ptr(quill::util::IllegalStateException(message));
  }

  static inline fs::path dir_;
  static inline int runs_ = 0;
};

TEST_F(CorvaneTest, AFailureLoggedAtErrorIsPostedAsAGzippedFormInOrder) {
  Arrivals arrivals;
  TestServer server([&](const RecordedRequest& request, size_t) {
    arrivals.add(request);
    return Reply{200, {}, " 12345\n"};
  });
  const std::string log = withReporting(*config("stacktrace", server.url("/trackerRpc/orrisa/createScr")), [&] {
    logError("ignored: the entry's own text", failure("secret /home/someone/file"));
    arrivals.await(1);
  });
  const auto requests = arrivals.await(1);
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/trackerRpc/orrisa/createScr");
  EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
  EXPECT_EQ(request.header("Content-Encoding"), "gzip");
  // The default client's user agent opens with the daemon's moniker.
  EXPECT_EQ(app::daemon::shared::InfoFuncs::USER_AGENT_MONIKER(), "Velmora Daemon / 0.9.10154");
  EXPECT_EQ(request.header("User-Agent").value_or("").rfind(app::daemon::shared::InfoFuncs::USER_AGENT_MONIKER() + " (", 0), 0u);
  const std::string form = gunzip(request.body);
  std::vector<std::string> names;
  for (const auto& [name, value] : pairsOf(form)) names.push_back(name);
  // Mode STACKTRACE: the message is emptied, so no message field and a redacted report.
  std::vector<std::string> expected = {"user.login", "user.password", "os.cpu.arch", "os.name", "os.version"};
  // Blank values are left out of the form and this one depends on the machine, so it is expected
  // just where the form has it; its place in the order is still checked.
  if (field(form, "os.advanced") != "<absent>") expected.push_back("os.advanced");
  for (const char* name : {"host.id", "app.build", "app.build.number", "app.product.code", "app.name",
                           "daemon.snapshot.env", "error.stacktrace", "error.redacted", "report.automatic"}) {
    expected.push_back(name);
  }
  EXPECT_EQ(names, expected) << form;
  // Decoded, this is quill::util::IllegalStateException and a line break: colons become %3A and
  // the break %0A. With the message emptied, no colon and text follow the class name.
  EXPECT_EQ(field(form, "error.stacktrace"), "quill%3A%3Autil%3A%3AIllegalStateException%0A");
  EXPECT_EQ(field(form, "report.automatic"), "true");
  EXPECT_EQ(form.find("someone"), std::string::npos);
  // The host id is the one kept in the data directory.
  EXPECT_EQ(field(form, "host.id"), readFile(dir_ / "data" / "host_id"));
  EXPECT_NE(log.find("INFO  corvane - Reporting errors to '" + server.url("/trackerRpc/orrisa/createScr") + "'"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("corvane - Error report submitted: 12345"), std::string::npos) << log;
}

TEST_F(CorvaneTest, OnlyFailuresAtErrorAreReportedAndSanitizedKeepsSafeMessages) {
  Arrivals arrivals;
  TestServer server([&](const RecordedRequest& request, size_t) {
    arrivals.add(request);
    return Reply{200, {}, "1"};
  });
  withReporting(*config("sanitized", server.url("/")), [&] {
    app::logger::taggedLogger("test")->error("an error without a failure");
    app::logger::taggedLogger("test")->warn("a warning with a failure", failure("warned"));
    logError("reported", failure("mail someone@example.com"));
    arrivals.await(1);
  });
  // The last entry is the first and only report: the two before it sent nothing.
  const auto requests = arrivals.await(1);
  ASSERT_EQ(requests.size(), 1u);
  const std::string form = gunzip(requests[0].body);
  // The address is replaced before the encoding: mail <email> then gives + for the space, %3C and
  // %3E for the brackets.
  EXPECT_EQ(field(form, "error.message"), "mail+%3Cemail%3E");
  EXPECT_EQ(field(form, "error.redacted"), "true");
}

// The reporter posts one report at a time and holds a single waiting record that a newer one
// replaces. Here the first post is held open while ten more failures arrive, so burst 1 to burst 9
// are dropped and burst 10 follows as the second request.
TEST_F(CorvaneTest, FailuresLoggedWhileAReportIsPostedLeaveOnlyTheNewestWaiting) {
  Arrivals arrivals;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TestServer server([&](const RecordedRequest& request, size_t index) {
    arrivals.add(request);
    // Holds back the first answer alone. The promise has to be fulfilled before the set-up and the
    // server are torn down, or this handler would not return.
    if (index == 0) released.wait();
    return Reply{200, {}, std::to_string(index)};
  });
  withReporting(*config("sanitized", server.url("/")), [&] {
    logError("first", failure("first"));
    // Without this wait the first record could still be the waiting one, and the burst would
    // replace it.
    arrivals.await(1);  // the first report is being posted
    for (int i = 1; i <= 10; ++i) logError("later", failure("burst " + std::to_string(i)));
    release.set_value();
    arrivals.await(2);
  });  // stopping waits for the reporter, which has nothing left
  const auto requests = arrivals.await(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(field(gunzip(requests[1].body), "error.message"), "burst+10");
}

// A submission succeeds with status 200 and an id in the body, and each of the three replies
// misses that in its own way: no id, another success status, a server error. Each failure is
// logged as a warning and leaves the reporter running for the next record.
TEST_F(CorvaneTest, RejectedReportsAreLoggedAndTheNextOneIsStillSent) {
  Arrivals arrivals;
  TestServer server([&](const RecordedRequest& request, size_t index) {
    arrivals.add(request);
    if (index == 0) return Reply{200, {}, ""};
    if (index == 1) return Reply{201, {}, "7"};
    return Reply{500, {}, "down"};
  });
  const std::string log = withReporting(*config("", server.url("/")), [&] {
    for (int i = 0; i < 3; ++i) {
      logError("e", failure("n" + std::to_string(i)));
      // Waiting for each arrival before logging the next failure keeps two records from meeting in
      // the waiting place, where the newer would replace the older and the third reply would not
      // come.
      arrivals.await(i + 1);
    }
  });
  // The line is the status text, a space and the body; with an empty body the space stays,
  // directly before the line break.
  EXPECT_NE(log.find("WARN  corvane - Error report submission failed: 200 OK \n"), std::string::npos) << log;
  EXPECT_NE(log.find("WARN  corvane - Error report submission failed: 201 Created 7"), std::string::npos) << log;
  EXPECT_NE(log.find("WARN  corvane - Error report submission failed: 500 Internal Server Error down"),
            std::string::npos)
      << log;
}

TEST_F(CorvaneTest, OffAttachesNothingAndTheDefaultIsSanitizedToTheDefaultEndpoint) {
  const auto off = config("off", "http://127.0.0.1:1/");
  EXPECT_FALSE(ReportingFuncs::isExceptionReportingEnabled(*off));
  // The placeholder shows that the body ran: an empty list can come from the assignment alone.
  std::vector<std::string> attached{"unset"};
  const std::string log = withReporting(*off, [&] { attached = LoggerContext::current()->rootAppenderNames(); });
  EXPECT_TRUE(attached.empty());
  EXPECT_NE(log.find("INFO  corvane - Error reporting is off"), std::string::npos) << log;

  const auto none = DaemonConfig::empty();
  EXPECT_TRUE(ReportingFuncs::isExceptionReportingEnabled(*none));
  EXPECT_EQ(none->get(ReportingFuncs::reportingKey()), Reporting::SANITIZED);
  const std::string endpoint = none->get(ReportingFuncs::endpointKey());
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_EQ(endpoint.substr(endpoint.size() - std::string("/trackerRpc/orrisa/createScr").size()), "/trackerRpc/orrisa/createScr");
  EXPECT_EQ(none->get(ReportingFuncs::loginKey()), "orrisa_anonymous");
  EXPECT_EQ(none->get(ReportingFuncs::passwordKey()), "kvaro");
}

// A client that tells when each transfer has ended; a deaf one does not heed the reporter's cancellation.
class ObservedTransfers final : public app::daemon::network::HttpClientProvider {
 public:
  explicit ObservedTransfers(bool deaf) : deaf_(deaf) {}
  std::unique_ptr<app::daemon::network::HttpClient> httpClient() override {
    return std::make_unique<Client>(NoRetries().httpClient(), ended_, deaf_);
  }
  std::shared_future<void> ended() const { return endedFuture_; }

 private:
  class Client final : public app::daemon::network::HttpClient {
   public:
    Client(std::unique_ptr<app::daemon::network::HttpClient> inner, std::shared_ptr<std::promise<void>> ended, bool deaf)
        : inner_(std::move(inner)), ended_(std::move(ended)), deaf_(deaf) {}
    app::daemon::network::HttpResponse execute(const app::daemon::network::HttpRequest& request, std::stop_token stop) override {
      // A destructor does the telling, so a transfer that ends by throwing is reported like one
      // that returns. A promise takes one value, so a provider serves a single transfer: a second
      // would make set_value throw inside the destructor.
      struct Tell {
        std::shared_ptr<std::promise<void>> ended;
        ~Tell() { ended->set_value(); }
      } tell{ended_};
      // A default stop_token has no stop source behind it, so stop_requested stays false and the
      // inner client carries on after the reporter asks it to stop.
      return inner_->execute(request, deaf_ ? std::stop_token() : stop);
    }

   private:
    std::unique_ptr<app::daemon::network::HttpClient> inner_;
    std::shared_ptr<std::promise<void>> ended_;
    bool deaf_;
  };
  bool deaf_;
  std::shared_ptr<std::promise<void>> ended_ = std::make_shared<std::promise<void>>();
  // Initialised from ended_, which therefore has to be declared above it. get_future may be called
  // once, so the one shared future is kept and handed out as copies.
  std::shared_future<void> endedFuture_ = ended_->get_future().share();
};

// A service that accepts the report and never answers: the stop returns after five seconds whether the
// transfer heeds the reporter's cancellation (it aborts) or not (it goes on, owning all it uses, until
// the service closes the connection); neither counts as a failed report.
TEST_F(CorvaneTest, StoppingWaitsForAnUnansweredReportAtMostFiveSeconds) {
  for (const bool deaf : {false, true}) {
    SCOPED_TRACE(deaf ? "a transfer that ignores cancellation" : "a transfer that heeds cancellation");
    const auto recording = std::make_shared<app::logger::RecordingLogger>();
    auto restore = app::logger::Companion::instance()->setGlobalDelegate(recording);
    Arrivals arrivals;
    auto server = std::make_unique<TestServer>([&](const RecordedRequest& request, size_t) {
      arrivals.add(request);
      Reply reply;
      reply.hang = true;
      return reply;
    });
    const auto provider = std::make_shared<ObservedTransfers>(deaf);
    auto appender = std::make_shared<CorvaneAppender>(provider, server->url("/"), Reporting::SANITIZED);
    appender->start();
    appender->doAppend(app::logger::LogMessage{{"test"}, app::logger::Level::ERROR, "x", failure("never answered")});
    // Makes sure the post is under way, so that stop meets a transfer in progress and not a
    // waiting record.
    arrivals.await(1);
    const auto before = std::chrono::steady_clock::now();
    appender->stop();
    const auto waited = std::chrono::steady_clock::now() - before;
    // Both bounds count: an early return would mean the stop gave up on the report too soon, a
    // late one that it hung on the transfer. The margins of 50 milliseconds and two seconds allow
    // for clock and scheduling differences.
    EXPECT_GE(waited, CorvaneAppender::kStopWait - std::chrono::milliseconds(50));
    EXPECT_LT(waited, CorvaneAppender::kStopWait + std::chrono::seconds(2));
    if (deaf) {
      // A wait of zero merely polls: timeout means the transfer is still running after stop has
      // returned. The heeding client is not polled, as its transfer may or may not have ended by
      // now.
      EXPECT_EQ(provider->ended().wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    }
    // Stopped: later records are no-ops. Then the appender goes, and the service closes its connection.
    appender->doAppend(app::logger::LogMessage{{"test"}, app::logger::Level::ERROR, "y", failure("after")});
    EXPECT_EQ(arrivals.size(), 1u);
    appender.reset();
    // Has to come before the wait below: for the deaf client, the closed connection is what ends
    // the transfer.
    server.reset();
    provider->ended().wait();
    EXPECT_TRUE(recording->messages(app::logger::Level::WARN).empty());
    restore.close();
  }
}

TEST_F(CorvaneTest, ATransportFailureIsLoggedAsAFailedSubmission) {
  const auto recording = std::make_shared<app::logger::RecordingLogger>();
  auto restore = app::logger::Companion::instance()->setGlobalDelegate(recording);
  // Connections to port 1 of the loopback address are refused when nothing listens there, so the
  // failure comes from the transport and there is no status or body to log.
  auto appender = std::make_shared<CorvaneAppender>(std::make_shared<NoRetries>(), "http://127.0.0.1:1/", Reporting::SANITIZED);
  appender->start();
  appender->doAppend(app::logger::LogMessage{{"test"}, app::logger::Level::ERROR, "x", failure("refused")});
  appender->stop();  // the waiting record is sent first
  EXPECT_EQ(recording->messages(app::logger::Level::WARN), std::vector<std::string>{"Failed to submit error report"});
  bool withCause = false;
  for (const auto& record : recording->records) withCause |= record.level == app::logger::Level::WARN && record.cause != nullptr;
  EXPECT_TRUE(withCause);
  restore.close();
}

// The clients it has made, each of NoRetries.
class CountingProvider final : public app::daemon::network::HttpClientProvider {
 public:
  std::unique_ptr<app::daemon::network::HttpClient> httpClient() override {
    ++made;
    return NoRetries().httpClient();
  }
  std::atomic<int> made{0};
};

// Making a client reads and parses every trusted certificate of the system: a reporter makes its one
// client for its first report, and one that reports nothing makes none.
TEST_F(CorvaneTest, TheReporterMakesItsOneClientForItsFirstReport) {
  Arrivals arrivals;
  TestServer server([&](const RecordedRequest& request, size_t) {
    arrivals.add(request);
    return Reply{200, {}, " 1\n"};
  });
  CountingProvider direct;
  auto unused = ClientFuncs::corvaneHttpClient(direct, server.url("/r"));
  unused->close();
  EXPECT_EQ(direct.made, 0) << "a client closed before any request made none";

  auto provider = std::make_shared<CountingProvider>();
  auto appender = std::make_shared<CorvaneAppender>(provider, server.url("/trackerRpc/orrisa/createScr"), Reporting::SANITIZED);
  appender->start();
  for (size_t report = 1; report <= 3; ++report) {
    appender->doAppend(app::logger::LogMessage{{"test"}, app::logger::Level::ERROR, "failed", failure("report " + std::to_string(report))});
    // Waits for each report in turn, since a record still waiting would be replaced by the next
    // and fewer than three would arrive.
    arrivals.await(report);
  }
  appender->stop();
  EXPECT_EQ(arrivals.size(), 3u);
  EXPECT_EQ(provider->made, 1);
}

TEST_F(CorvaneTest, StoppingAnIdleReporterEndsItAtOnce) {
  const auto recording = std::make_shared<app::logger::RecordingLogger>();
  auto restore = app::logger::Companion::instance()->setGlobalDelegate(recording);
  auto appender = std::make_shared<CorvaneAppender>(std::make_shared<NoRetries>(), "http://127.0.0.1:1/", Reporting::SANITIZED);
  appender->start();
  const auto before = std::chrono::steady_clock::now();
  appender->stop();
  // The full wait is for a report in progress; an idle reporter returns sooner, so staying under
  // kStopWait tells the two apart.
  EXPECT_LT(std::chrono::steady_clock::now() - before, CorvaneAppender::kStopWait);
  EXPECT_EQ(recording->messages(app::logger::Level::DEBUG), std::vector<std::string>{"Error reporting stopped"});
  appender->stop();  // a second stop finds nothing to do
  restore.close();
}

}  // namespace
}  // namespace app::daemon::observability::corvane
