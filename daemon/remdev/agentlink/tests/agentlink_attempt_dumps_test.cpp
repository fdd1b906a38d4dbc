// The dumps of deployment attempts, over real dump files of real processes: which attempts keep their
// files in a long row of failures, and dumps that arrive after their attempt's discard.

#include "applib/logger/recording_logger.h"
#include "daemon/openssh/impl/output_dump.h"
#include "daemon/core/shared/tests/temp_dir.h"
#include "daemon/remdev/agentlink/attempt_dumps.h"
#include "daemon/remdev/agentlink/tests/shell_commands.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace app::daemon::endpoints::remDev::server {
namespace {

namespace rt = quill::runtime;
namespace fs = std::filesystem;
namespace impl = app::daemon::openssh::impl;

// Runs `body` on the default pool in a scope whose tasks (the dumps' writers and deleters) have all
// ended when it returns.
void inScope(std::function<rt::Task<void>(rt::Scope)> body) {
  auto scoped = [&body]() -> rt::Task<void> { co_await rt::CoroutineScope(body); };
  rt::RunBlocking(scoped, rt::Context(rt::dispatchers::Default()));
}

// Writes one real dump (two files) of a short shell command and waits until it is written.
class DumpMaker {
 public:
  DumpMaker(const fs::path& logs, rt::Scope scope)
      : scope_(scope), dump_(std::make_shared<impl::SshOutputDumpImpl>(logs, [] { return std::chrono::system_clock::now(); }, scope)) {}

  rt::Task<std::shared_ptr<impl::DumpFilesHandle>> make(const std::string& name) {
    const impl::ProcessDescription description{app::daemon::remdev::testing::echoCommand(name), {}, false};
    auto process = std::make_shared<impl::OpenSshProcess>(name, description.command, nullptr, std::nullopt, description, std::nullopt, scope_,
                                                          std::vector<std::string>{});
    auto handle = dump_->dumpOutput(app::daemon::openssh::SshConnectionId{name}, process, app::daemon::openssh::SshOutputDumpFilter::NoOp());
    co_await process->awaitFinished();
    co_await rt::Join(handle->job());
    co_return handle;
  }

 private:
  rt::Scope scope_;
  std::shared_ptr<impl::SshOutputDumpImpl> dump_;
};

bool filesExist(const std::shared_ptr<impl::DumpFilesHandle>& handle) {
  for (const auto& file : handle->files()) {
    if (!fs::exists(file)) return false;
  }
  return true;
}

TEST(AttemptDumps, ALongRowOfFailuresKeepsTheFirstFiveAndTheLatest) {
  app::daemon::testing::TempDir logs("vattempt");
  auto recording = std::make_shared<app::logger::RecordingLogger>();
  std::vector<std::shared_ptr<impl::DumpFilesHandle>> perAttempt;
  inScope([&](rt::Scope scope) -> rt::Task<void> {
    DumpMaker maker(logs.path(), scope);
    RetryAttemptDumpTracker tracker("agent-3", recording);
    for (int attempt = 1; attempt <= 8; ++attempt) {
      auto dumps = tracker.startAttempt();
      auto handle = co_await maker.make("attempt" + std::to_string(attempt));
      dumps->add(handle);
      perAttempt.push_back(handle);
      tracker.finishAttempt(false);
      if (attempt == 6) {
        EXPECT_TRUE(recording->messages(app::logger::Level::INFO).empty());
      }
    }
    EXPECT_EQ(tracker.failuresInARow(), 8);
  });
  // The deletions run in the dump's scope, which has ended here.
  for (int attempt = 1; attempt <= 8; ++attempt) {
    const bool kept = attempt <= 5 || attempt == 8;
    EXPECT_EQ(filesExist(perAttempt[attempt - 1]), kept) << attempt;
  }
  EXPECT_EQ(recording->messages(app::logger::Level::INFO),
            (std::vector<std::string>{"[agent-3] 7 attempts failed in a row; the 1 SSH output dumps of the previous failed attempt are discarded",
                                      "[agent-3] 8 attempts failed in a row; the 1 SSH output dumps of the previous failed attempt are discarded"}));
}

TEST(AttemptDumps, ADumpAfterTheDiscardIsDeletedAtOnce) {
  app::daemon::testing::TempDir logs("vattempt");
  std::shared_ptr<impl::DumpFilesHandle> late;
  std::shared_ptr<AttemptDumps> dumps = std::make_shared<AttemptDumps>();
  inScope([&](rt::Scope scope) -> rt::Task<void> {
    DumpMaker maker(logs.path(), scope);
    dumps->discard();
    late = co_await maker.make("late");
    dumps->add(late);
    EXPECT_EQ(dumps->size(), 0u);
  });
  EXPECT_FALSE(filesExist(late));
}

// A handle that counts its discards, for the counting rules that need no files.
struct CountingHandle final : app::daemon::openssh::SshOutputDumpHandle {
  void discard() override { ++discards; }
  int discards = 0;
};

TEST(AttemptDumps, CountingRules) {
  auto recording = std::make_shared<app::logger::RecordingLogger>();
  RetryAttemptDumpTracker tracker("agent-1", recording);
  tracker.finishAttempt(false);  // no attempt: nothing
  EXPECT_EQ(tracker.failuresInARow(), 0);

  auto failWithDump = [&] {
    tracker.startAttempt()->add(std::make_shared<CountingHandle>());
    tracker.finishAttempt(false);
  };
  for (int i = 0; i < 5; ++i) failWithDump();
  EXPECT_EQ(tracker.failuresInARow(), 5);
  tracker.startAttempt();
  tracker.finishAttempt(true);  // a success without dumps changes nothing
  EXPECT_EQ(tracker.failuresInARow(), 5);
  tracker.finishAttempt(true);  // twice: nothing
  tracker.startAttempt()->add(std::make_shared<CountingHandle>());
  tracker.finishAttempt(true);
  EXPECT_EQ(tracker.failuresInARow(), 0);

  // startAttempt counts a still-current attempt with dumps as failed.
  tracker.startAttempt()->add(std::make_shared<CountingHandle>());
  tracker.startAttempt();
  EXPECT_EQ(tracker.failuresInARow(), 1);

  // Sixth and seventh failures: the sixth's two dumps go at the seventh.
  RetryAttemptDumpTracker row("agent-2", recording);
  for (int i = 0; i < 5; ++i) {
    row.startAttempt()->add(std::make_shared<CountingHandle>());
    row.finishAttempt(false);
  }
  auto sixthA = std::make_shared<CountingHandle>();
  auto sixthB = std::make_shared<CountingHandle>();
  auto sixth = row.startAttempt();
  sixth->add(sixthA);
  sixth->add(sixthB);
  row.finishAttempt(false);
  EXPECT_EQ(sixthA->discards, 0);
  row.startAttempt()->add(std::make_shared<CountingHandle>());
  row.finishAttempt(false);
  EXPECT_EQ(sixthA->discards, 1);
  EXPECT_EQ(sixthB->discards, 1);
  EXPECT_EQ(recording->messages(app::logger::Level::INFO),
            std::vector<std::string>{"[agent-2] 7 attempts failed in a row; the 2 SSH output dumps of the previous failed attempt are discarded"});
}

}  // namespace
}  // namespace app::daemon::endpoints::remDev::server
