// Collecting a streamed log archive: the file's content and progress for well-formed and odd streams,
// a retried exchange that starts the file over, and failures and cancellation that leave no file.
#include "applib/logger/recording_logger.h"
#include "daemon/remdev/logs/remote_logs_collector.h"
#include "kernel/runtime/scope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <regex>

namespace app::daemon::products::larkspur::remDev::logs {
namespace {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
namespace chunk = app::daemon::toolagent::records::log_archive;

using Stream = std::vector<LogArchiveChunk>;

// An exchange that hands the handler one buffered, closed channel per stream, in order (the later
// streams stand for the agent client's retries).
LogsExchange exchangeOf(std::vector<Stream> streams) {
  // Holds its own copy of the streams, since the exchange outlives this call. An exception from
  // the handler ends the loop, and later streams are not offered.
  return [streams](ChunkHandler handler) -> Task<void> {
    for (const auto& stream : streams) {
      // Nothing receives until the handler runs, so the channel must take the whole stream without
      // waiting.
      ChunkChannel channel(rt::kUnlimited);
      for (const auto& item : stream) channel.TrySend(item);
      // Items already buffered are still delivered; the close after them is what lets
      // `processChunks` return.
      channel.Close();
      co_await handler(channel);
    }
  };
}

// Takes text that is already encoded, so tests can pass unpadded or malformed input as it is.
LogArchiveChunk part(const std::string& base64) { return chunk::Part{base64}; }

// Gives each test its own directory and recording logger, and runs the collection to its end
// before returning, so tests can inspect file, progress and log without further waiting.
class RemoteLogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_.emplace(app::logger::Companion::instance()->setGlobalDelegate(recorder_));
    // The random suffix keeps parallel runs apart and lets `filesLeft` count this test's files
    // alone.
    directory_ = fs::temp_directory_path() / ("vlogs-" + std::to_string(std::random_device()()));
    fs::create_directories(directory_);
  }
  void TearDown() override {
    handle_.reset();
    fs::remove_all(directory_);
  }

  // Needs no lock: `processChunks` awaits each report before it takes the next chunk, and tests
  // read the list once the collection is over.
  ProgressCallback recordProgress() {
    return [this](double fraction) -> Task<void> {
      progress_.push_back(fraction);
      co_return;
    };
  }
  // Blocks until the coroutine has finished, so capturing by reference holds; a failure is thrown
  // to the caller.
  fs::path collect(LogsExchange exchange) {
    return rt::RunBlocking([&]() -> Task<fs::path> { co_return co_await RemoteLogsCollector::collect(exchange, recordProgress(), directory_); },
                           rt::Context(rt::dispatchers::Default()));
  }
  std::string failureOf(LogsExchange exchange) {
    try {
      collect(std::move(exchange));
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no failure";
  }
  size_t filesLeft() const { return static_cast<size_t>(std::distance(fs::directory_iterator(directory_), fs::directory_iterator())); }
  // Binary mode keeps Windows from translating line ends in the archive's bytes.
  static std::string contentOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  fs::path directory_;
  std::vector<double> progress_;
  std::shared_ptr<app::logger::RecordingLogger> recorder_ = std::make_shared<app::logger::RecordingLogger>();
  std::optional<app::logger::DelegateHandle> handle_;
};

TEST_F(RemoteLogsTest, WellFormedStreamFillsAnOwnerOnlyFile) {
  // Nine bytes in three parts, as Begin announces. Begin reports 0.0, the parts 1/3, 2/3 and 1.0,
  // and End a second 1.0.
  const fs::path file = collect(exchangeOf({{chunk::Begin{9, 3}, part("YWJj"), part("ZGVm"), part("Z2hp"), chunk::End{}}}));
  EXPECT_EQ(contentOf(file), "abcdefghi");
  EXPECT_EQ(progress_, (std::vector<double>{0.0, 1.0 / 3, 2.0 / 3, 1.0, 1.0}));
  EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex("velmorad-remote-logs-.{6}\\.zip"))) << file;
#if !defined(_WIN32)  // Windows files take the protection of the user's folder
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // The mask drops the file-type bits; 0600 is read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(recorder_->messages(app::logger::Level::INFO).back(), "Logs written to " + file.string());
}

TEST_F(RemoteLogsTest, OddStreamsAreTakenAsTheyCome) {
  // The first case announces no parts, so its part reports nothing. The second announces 1 but
  // sends 3, one of them after End: 2/1 and 3/1 are both held at 1.0. In the third the early part
  // has no total yet, and the next counts as 2/2. The last stream closes at once, which is a
  // success with an empty file.
  const struct {
    Stream stream;
    std::string content;
    std::vector<double> progress;
  } cases[] = {
      {{chunk::Begin{0, 0}, part("YQ=="), chunk::End{}}, "a", {0.0, 1.0}},
      {{chunk::Begin{2, 1}, part("YQ"), part("Yg"), chunk::End{}, part("Yw")}, "abc", {0.0, 1.0, 1.0, 1.0, 1.0}},
      {{part("YQ"), chunk::Begin{1, 2}, part("Yg")}, "ab", {0.0, 1.0}},  // a Begin resets no written count
      {{}, "", {}},
  };
  for (const auto& c : cases) {
    // The list grows across collections, so each case starts it anew.
    progress_.clear();
    const fs::path file = collect(exchangeOf({c.stream}));
    EXPECT_EQ(contentOf(file), c.content);
    EXPECT_EQ(progress_, c.progress) << c.content;
  }
}

TEST_F(RemoteLogsTest, RetriedExchangeStartsTheFileOver) {
  // The first attempt stops after one of its two parts. Its bytes must vanish and the position
  // return to 0; without the rewind the second attempt would start behind a gap of zeros.
  const fs::path file = collect(exchangeOf({{chunk::Begin{6, 2}, part("aGFs")}, {chunk::Begin{6, 2}, part("d2hv"), part("bGU="), chunk::End{}}}));
  EXPECT_EQ(contentOf(file), "whole");
}

TEST_F(RemoteLogsTest, FailuresLeaveNoFile) {
  const std::pair<Stream, std::string> cases[] = {
      {{chunk::Begin{6, 3}, part("YQ"), part("Yg"), chunk::Error{"Disk full on the remote side"}}, "Disk full on the remote side"},
      {{chunk::Begin{1, 1}, part("Y-_")}, ""},
  };
  for (const auto& [stream, message] : cases) {
    {
      // Cleared so that the error count below covers one case; the inner block gives up the lock
      // before the next collection logs.
      std::lock_guard lock(recorder_->mutex);
      recorder_->records.clear();
    }
    const std::string failure = failureOf(exchangeOf({stream}));
    if (!message.empty()) {
      EXPECT_EQ(failure, message);
    }
    EXPECT_NE(failure, "no failure");
    EXPECT_EQ(filesLeft(), 0u);
    const auto errors = recorder_->messages(app::logger::Level::ERROR);
    // Stops the test here on a mismatch, as the next line reads the first entry.
    ASSERT_EQ(errors.size(), 1u);
    // rfind from position 0 is a starts-with test, which leaves out the generated part of the
    // name.
    EXPECT_EQ(errors[0].rfind("Error occurred while writing logs to " + (directory_ / "velmorad-remote-logs-").string(), 0), 0u);
  }
  // Without a co_ keyword the lambda is a plain function that throws at the call itself, before
  // any handler runs. The file exists by then and must still go.
  EXPECT_EQ(failureOf([](ChunkHandler) -> Task<void> { throw quill::util::IOException("connection lost"); }), "connection lost");
  EXPECT_EQ(filesLeft(), 0u);
}

TEST_F(RemoteLogsTest, CancellationMidStreamLeavesNoFileAndNoErrorLine) {
  rt::CompletableDeferred<void> firstPart;
  const LogsExchange endless = [](ChunkHandler handler) -> Task<void> {
    ChunkChannel channel(rt::kUnlimited);
    channel.TrySend(chunk::Begin{10, 5});
    channel.TrySend(part("YQ"));
    co_await handler(channel);  // never closed: the stream goes on until the collection is cancelled
  };
  // Relies on copies of `firstPart` sharing one completion, as the lambda completes its own copy
  // and the test awaits the outer one.
  const ProgressCallback progress = [firstPart](double fraction) -> Task<void> {
    // Begin reports 0.0, so the first value above 0 is 1/5, sent once the first part is in the
    // file.
    if (fraction > 0) firstPart.Complete();
    co_return;
  };
  EXPECT_THROW(rt::RunBlocking(
                   [&](rt::Scope scope) -> Task<void> {
                     // A local copy lets the lambda below capture the path itself instead of
                     // `this`.
                     auto directory = directory_;
                     auto collecting = scope.Async([endless, progress, directory]() -> Task<fs::path> {
                       co_return co_await RemoteLogsCollector::collect(endless, progress, directory);
                     });
                     // Cancelling earlier could hit a collection that has written nothing; from
                     // here on there are bytes to clean up.
                     co_await firstPart.Await();
                     collecting.Cancel();
                     co_await collecting.Await();
                   },
                   rt::Context(rt::dispatchers::Default())),
               rt::CancellationException);
  EXPECT_EQ(filesLeft(), 0u);
  EXPECT_TRUE(recorder_->messages(app::logger::Level::ERROR).empty());
}

}  // namespace
}  // namespace app::daemon::products::larkspur::remDev::logs
