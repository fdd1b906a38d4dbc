// Remote log collection on a socket, with the real archive writer over a scripted chunk stream: the
// messages a client reads, the error line of each failure, and no archive left behind by a failure or a
// client that leaves before "finished".

#include "applib/logger/recording_logger.h"
#include "daemon/endpoints/remdev/remote_logs.h"
#include "daemon/endpoints/remdev/tests/api_text.h"
#include "daemon/endpoints/runtime/json/api_json.h"
#include "kernel/runtime/runtime.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace app::daemon::endpoints::remDev::server {
namespace {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
namespace logs = app::daemon::products::larkspur::remDev::logs;
namespace chunk = app::daemon::toolagent::records::log_archive;
using app::logger::Level;
using Funcs = RemoteLogCollectionFuncs;

// Rethrowing is the way to reach the text inside an exception_ptr. The pointer must not be null,
// which is why the caller asserts the cause first.
std::string causeOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Gives each test its own recording logger, set as the global delegate, and its own archive
// directory, which the destructor removes with whatever is still in it.
struct RemoteLogsFixture : ::testing::Test {
  // Must stay declared before the handle: members are initialised in declaration order, and the
  // handle's initialiser passes this logger on.
  std::shared_ptr<app::logger::RecordingLogger> logs = std::make_shared<app::logger::RecordingLogger>();
  app::logger::DelegateHandle handle = app::logger::Companion::instance()->setGlobalDelegate(logs);
  // The random number keeps test processes that run at the same time out of each other's
  // directories, which matters because the tests count the files they find.
  fs::path directory = fs::temp_directory_path() / ("remdev-logs-" + std::to_string(std::random_device()()));
  // Filled by streaming() at the start of each collection, so it stays empty when the connection
  // handle could not be found.
  std::vector<std::string> handlesAsked;

  RemoteLogsFixture() { fs::create_directories(directory); }
  ~RemoteLogsFixture() override { fs::remove_all(directory); }

  // Counts directory entries of any kind, so a temporary file left next to the archive would be
  // noticed too.
  size_t filesLeft() const { return static_cast<size_t>(std::distance(fs::directory_iterator(directory), fs::directory_iterator())); }

  // The archive writer over one stream of chunks, in the fixture's directory.
  Funcs::CollectThrough streaming(std::vector<logs::LogArchiveChunk> stream, std::function<void()> collected = {}) {
    // The captures live in the closure and not in the coroutine's frame, so the returned function,
    // and the fixture it points to, must outlive the task it starts.
    return [this, stream, collected](std::string connectionHandle, Funcs::Progress progress) -> rt::Task<fs::path> {
      handlesAsked.push_back(connectionHandle);
      // All chunks are queued and the channel is closed before the handler runs. It therefore
      // reads to the end of the stream without a sender running beside it; the unlimited capacity
      // is what lets the sends finish with no reader yet.
      logs::LogsExchange exchange = [stream](logs::ChunkHandler handler) -> rt::Task<void> {
        logs::ChunkChannel channel(rt::kUnlimited);
        for (const auto& item : stream) channel.TrySend(item);
        channel.Close();
        co_await handler(channel);
      };
      auto path = co_await logs::RemoteLogsCollector::collect(std::move(exchange), std::move(progress), directory);
      // Runs when the archive is complete but its path has not yet been returned. Tests use this
      // gap to close the socket or cancel the job before "finished" can be sent.
      if (collected) collected();
      co_return path;
    };
  }
  static Funcs::ConnectionHandleOf handle_(std::string value) {
    return [value]() -> rt::Task<std::string> { co_return value; };
  }

  // Runs one collection to its end and gives every message sent, as JSON.
  std::vector<std::string> collect(Funcs::ConnectionHandleOf connectionHandle, Funcs::CollectThrough through) {
    // Unlimited, so the collection can send everything with nobody reading; the messages are taken
    // out afterwards until a receive fails.
    Funcs::Outgoing outgoing(rt::kUnlimited);
    rt::RunBlocking([&]() -> rt::Task<void> { co_await Funcs::collectRemoteLogs(outgoing, connectionHandle, through); });
    std::vector<std::string> sent;
    for (auto next = outgoing.TryReceive(); next.IsSuccess(); next = outgoing.TryReceive()) sent.push_back(json(next.Value()));
    return sent;
  }
  std::vector<app::logger::LogMessage> errors() {
    std::vector<app::logger::LogMessage> out;
    for (const auto& record : logs->records) {
      if (record.level == Level::ERROR) out.push_back(record);
    }
    return out;
  }
};

// The numbers in Begin agree with the rest: two Part chunks follow, and the finished file is
// expected to hold the six characters "abcdef".
const std::vector<logs::LogArchiveChunk> kTwoParts = {chunk::Begin{6, 2}, chunk::Part{"YWJj"}, chunk::Part{"ZGVm"}, chunk::End{}};

TEST_F(RemoteLogsFixture, ACompleteArchiveIsReportedWithProgressAndItsPathAndStaysWithTheClient) {
  const auto sent = collect(handle_("h1"), streaming(kTwoParts));
  // The collector's own reports, in its order, then the path.
  ASSERT_GE(sent.size(), 4u) << ::testing::PrintToString(sent);
  // Checks the first two reports and the last two messages, which leaves room for further reports
  // in between. The shortest accepted run is 0.0, 0.5, 1.0 and the path.
  EXPECT_EQ(sent[0], R"({"type":"progress","progress":0.0})");
  EXPECT_EQ(sent[1], R"({"type":"progress","progress":0.5})");
  EXPECT_EQ(sent[sent.size() - 2], R"({"type":"progress","progress":1.0})");
  EXPECT_EQ(handlesAsked, std::vector<std::string>{"h1"});
  // An assertion and not an expectation, because the next line dereferences the first directory
  // entry.
  ASSERT_EQ(filesLeft(), 1u);
  const fs::path archive = fs::directory_iterator(directory)->path();
  // The path as a JSON string: a Windows path's backslashes are escaped.
  EXPECT_EQ(sent.back(), R"({"type":"finished","path":)" + nlohmann::json(archive.string()).dump() + "}");
  std::ifstream in(archive, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abcdef");
  EXPECT_TRUE(errors().empty());
}

// The two rows fail at different stages: one before any chunk is read, the other after a first
// part has arrived, when a partial archive may already need removing.
TEST_F(RemoteLogsFixture, EveryFailureBeforeTheEndIsOneErrorMessageWithTheCauseInTheLog) {
  struct Case {
    std::string name;
    Funcs::ConnectionHandleOf connectionHandle;
    std::vector<logs::LogArchiveChunk> stream;
    std::string cause;
  };
  // The co_return makes this lambda a coroutine, so the exception surfaces when the task is
  // awaited inside the collection and not at the call itself.
  const auto noWorkspace = []() -> rt::Task<std::string> {
    throw std::invalid_argument("Can't find workspace 7f1c");
    co_return "";
  };
  const std::vector<Case> cases = {
      {"connection handle", noWorkspace, kTwoParts, "Can't find workspace 7f1c"},
      {"agent stream", handle_("h1"), {chunk::Begin{6, 2}, chunk::Part{"YWJj"}, chunk::Error{"disk full"}}, ""},
  };
  for (const auto& c : cases) {
    // The logger is shared by both rows; without clearing it the second row would count the first
    // one's error line as well.
    logs->records.clear();
    const auto sent = collect(c.connectionHandle, streaming(c.stream));
    // Drops the progress reports, whose number depends on how far the row got, and keeps the rest,
    // which must be exactly one error without any detail for the client.
    const std::vector<std::string> progressThenError = [&] {
      std::vector<std::string> tail;
      for (const auto& message : sent) {
        if (message.find("progress") == std::string::npos) tail.push_back(message);
      }
      return tail;
    }();
    EXPECT_EQ(progressThenError, std::vector<std::string>{R"({"type":"error"})"}) << c.name;
    std::vector<app::logger::LogMessage> errorLines;
    // Filters by text, so ERROR records written by other code do not disturb the count.
    for (const auto& line : errors()) {
      if (line.message == "Failed to collect remote logs") errorLines.push_back(line);
    }
    ASSERT_EQ(errorLines.size(), 1u) << c.name;
    ASSERT_TRUE(errorLines[0].cause) << c.name;
    if (!c.cause.empty()) {
      EXPECT_EQ(causeOf(errorLines[0].cause), c.cause) << c.name;
    }
    EXPECT_EQ(filesLeft(), 0u) << c.name;
  }
}

// The channel is closed with an exception as soon as the archive is complete, so progress has
// already gone through and "finished" is the first send to fail. The file exists by then, and
// nobody knows its path, so it must go.
TEST_F(RemoteLogsFixture, AFinishedSendThatFailsRemovesTheCompleteArchive) {
  Funcs::Outgoing outgoing(rt::kUnlimited);
  auto closeSocket = [&] { outgoing.Close(std::make_exception_ptr(std::runtime_error("socket gone"))); };
  std::string failure;
  rt::RunBlocking([&]() -> rt::Task<void> {
    try {
      co_await Funcs::collectRemoteLogs(outgoing, handle_("h1"), streaming(kTwoParts, closeSocket));
    } catch (const std::runtime_error& e) {
      failure = e.what();
    }
  });
  // The exception that closed the channel comes out of the collection unchanged, and the failure
  // is still logged once.
  EXPECT_EQ(failure, "socket gone");  // the "error" message could not be sent either
  EXPECT_EQ(filesLeft(), 0u);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].message, "Failed to collect remote logs");
}

TEST_F(RemoteLogsFixture, AClientThatLeavesBeforeFinishedGetsNothingMoreAndLeavesNoArchive) {
  Funcs::Outgoing outgoing;  // rendezvous: nobody reads "finished"
  bool cancelled = false;
  try {
    rt::RunBlocking([&]() -> rt::Task<void> {
      co_await rt::CoroutineScope([&](rt::Scope scope) -> rt::Task<void> {
        rt::CompletableDeferred<void> collected;
        const Funcs::CollectThrough through = streaming(kTwoParts, [&] { collected.Complete(); });
        // Replaces the progress callback with one that does nothing. On a rendezvous channel a
        // progress send would wait for a reader that never comes, and the archive would not be
        // completed.
        Funcs::CollectThrough silent = [&through](std::string h, Funcs::Progress) {
          Funcs::Progress none = [](double) -> rt::Task<void> { co_return; };
          return through(std::move(h), none);
        };
        auto job = scope.Launch([&]() -> rt::Task<void> { co_await Funcs::collectRemoteLogs(outgoing, handle_("h1"), silent); });
        // Cancels only after the archive is complete. Join then waits until the job has ended, so
        // its clean-up is done before the directory is inspected.
        co_await collected.Await();
        job->Cancel();
        co_await rt::Join(job);
        cancelled = job->IsCancelled();
      });
    });
  } catch (const rt::CancellationException&) {
  }
  // The flag is set inside the scope, so it holds even when the cancellation also escapes from
  // RunBlocking and is swallowed by the catch.
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(filesLeft(), 0u);
  // Cancellation is not treated as a failure: no error line is written and no "error" message is
  // sent, though the archive is removed all the same.
  EXPECT_TRUE(errors().empty());
  EXPECT_TRUE(outgoing.TryReceive().IsFailure());
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server
