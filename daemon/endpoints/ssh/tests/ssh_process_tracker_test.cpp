// The process tracker in one kernel, with local programs standing in for `ssh` clients: a process
// handed over to be followed across restarts (once, then found again by the next run), and the
// start-up reconciliation of the records a previous run left; the handle of a client found by pid.
// And the connection registry's choice of the latest connection to a user, host and port.

#include "daemon/endpoints/ssh/process_tracker.h"
#include "daemon/endpoints/ssh/ssh_api.h"
#include "daemon/entities/testsupport/kernel_test_support.h"
#include "kernel/transactor/change_funcs.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

extern char** environ;

namespace app::daemon::endpoints::ssh {
namespace {

namespace rt = quill::runtime;
using app::daemon::openssh::impl::OpenSshProcess;
using app::daemon::openssh::impl::ProcessDescription;
using quill::kernel::ChangeFuncs;
using quill::kernel::TransactorEvent;
using quill::kernel::TransactorFuncs;
using quill::kernel::TransactorPtr;

void inKernel(std::function<Task<void>(quill::runtime::Scope, TransactorPtr)> body) {
  const auto registerTypes = [](const tendrildb::ChangeScope& scope) { scope.register_(SshCommandRecordEntity::type()); };
  app::entities::testing::InKernelWith(registerTypes, body);
}

struct Reached {};

// Resumes once `holds` is true of the database: checked on the newest change, then after each one,
// each time once this task's view has caught up with that change.
Task<void> untilDb(TransactorPtr kernel, std::function<bool()> holds) {
  const auto onEvent = [&](TransactorEvent event) -> Task<void> {
    if (std::holds_alternative<quill::kernel::TheEnd>(event)) throw std::runtime_error("the kernel ended");
    const int64_t timestamp = std::holds_alternative<quill::kernel::Init>(event)
                                  ? std::get<quill::kernel::Init>(event).timestamp
                                  : std::get<quill::kernel::SequentialChange>(event).timestamp;
    co_await ChangeFuncs::waitForDbSourceToCatchUpWithTimestamp(timestamp);
    if (holds()) throw Reached{};
  };
  const rt::Flow<TransactorEvent> changes = TransactorFuncs::changeFlow(*kernel);
  try {
    co_await changes.Collect(onEvent);
  } catch (const Reached&) {
  }
}

bool hasRecord(const std::string& processId) { return SshCommandRecordEntity::find("conn", processId) != nullptr; }

// A child of the test that no tracker started (as a client of an earlier daemon run would be).
pid_t spawnSleeper() {
  const char* argv[] = {"sleep", "600", nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  return pid;
}

int waitForEnd(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return status;
}

// A client found again by pid: no handle for ids that name no process; a live one is seen alive,
// dated, ended by its signal and awaited without a thread waiting.
TEST(SshCommandProcess, NoHandleForAnIdThatNamesNoProcess) {
  const pid_t ended = spawnSleeper();
  ::kill(ended, SIGKILL);
  waitForEnd(ended);
  for (const int64_t pid : {int64_t{0}, int64_t{-1}, int64_t{INT32_MIN}, int64_t{INT32_MAX} + 1, int64_t{ended}}) {
    EXPECT_EQ(ProcessHandle::of(pid), nullptr) << pid;
  }
}

TEST(SshCommandProcess, ALiveProcessIsDatedEndedByItsSignalAndAwaited) {
  for (const bool force : {false, true}) {
    const pid_t pid = spawnSleeper();
    const auto handle = ProcessHandle::of(pid);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->pid(), pid);
    EXPECT_TRUE(handle->isAlive());
    EXPECT_TRUE(handle->startInstant().has_value());
    handle->terminate(force);
    rt::RunBlocking([&]() -> Task<void> { co_await handle->onExit(); }, rt::Context(rt::dispatchers::Default()));
    EXPECT_FALSE(handle->isAlive());
    EXPECT_FALSE(handle->startInstant().has_value());  // ended, though not yet reaped
    const int status = waitForEnd(pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), force ? SIGKILL : SIGTERM);
  }
}

TEST(SshProcessTracker, AHandedOverProcessIsFollowedOnceAndFoundAgainByTheNextRun) {
  inKernel([&](rt::Scope, TransactorPtr kernel) -> Task<void> {
    const auto body = [&](rt::Scope scope) -> Task<void> {
      const ProcessDescription description{{"sh", "-c", "read x; echo got:$x"}, {}, false};
      auto process = std::make_shared<OpenSshProcess>("c0ffee01", description.command, nullptr, std::nullopt, description,
                                                      std::nullopt, scope, std::vector<std::string>{});
      const auto first = std::make_shared<SshProcessTracker>(std::make_shared<ProcessSocketManager>(scope), scope);
      co_await first->trackProcessAcrossRestarts("conn", process);
      const auto record = SshCommandRecordEntity::find("conn", "c0ffee01");
      EXPECT_TRUE(record && record->keepAlive());
      EXPECT_EQ(record ? record->pid() : 0, process->pid());
      EXPECT_EQ(first->findProcess("c0ffee01"), process);

      // Handed over again while tracked: nothing changes, not even a flag set back meanwhile.
      EXPECT_TRUE(co_await first->setCommandKeepAlive("conn", "c0ffee01", false));
      co_await first->trackProcessAcrossRestarts("conn", process);
      EXPECT_FALSE(SshCommandRecordEntity::find("conn", "c0ffee01")->keepAlive());
      EXPECT_EQ(SshCommandRecordEntity::all().size(), 1u);
      EXPECT_TRUE(co_await first->setCommandKeepAlive("conn", "c0ffee01", true));
      // Its input is not the tracker's (no sockets): closing it answers true and leaves it open.
      EXPECT_TRUE(co_await first->closeInput("conn", "c0ffee01"));

      // The next run finds the live client through its record and follows it again, without input.
      const auto next = std::make_shared<SshProcessTracker>(std::make_shared<ProcessSocketManager>(scope), scope);
      co_await next->reconcileSshCommandRecords();
      const auto recovered = std::dynamic_pointer_cast<RecoveredSshProcess>(next->findProcess("c0ffee01"));
      EXPECT_TRUE(recovered && recovered->processHandle()->pid() == process->pid());
      EXPECT_TRUE(co_await next->closeInput("conn", "c0ffee01"));
      EXPECT_TRUE(hasRecord("c0ffee01"));

      const std::string line = "hello\n";
      process->consumeInput(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
      const rt::Flow<std::string> output = process->getOutput();
      EXPECT_EQ(co_await output.First(), "got:hello");
      EXPECT_EQ(co_await process->awaitFinished(), 0);
      const auto recordGone = [] { return !hasRecord("c0ffee01"); };
      co_await untilDb(kernel, recordGone);
    };
    co_await rt::CoroutineScope(body);
  });
}

TEST(SshProcessTracker, ReconciliationFollowsKeptLiveClientsAndDropsEveryOtherRecord) {
  enum class Client { kLive, kEnded, kPidReused };
  struct Case {
    std::string processId;
    Client client;
    bool keepAlive;
    bool followed;
    pid_t pid = -1;
  } cases[] = {{"kept0001", Client::kLive, true, true},
               {"unkept01", Client::kLive, false, false},
               {"ended001", Client::kEnded, true, false},
               {"reused01", Client::kPidReused, true, false}};
  for (auto& c : cases) {
    c.pid = spawnSleeper();
    if (c.client == Client::kEnded) {
      ::kill(c.pid, SIGKILL);
      waitForEnd(c.pid);
    }
  }
  inKernel([&](rt::Scope, TransactorPtr kernel) -> Task<void> {
    const auto body = [&](rt::Scope scope) -> Task<void> {
      for (const auto& c : cases) {
        Instant started = Instant::ofEpochMilli(0);
        if (c.client != Client::kEnded) started = *ProcessHandle::of(c.pid)->startInstant();
        // Another process under the same pid started at another time.
        if (c.client == Client::kPidReused) started.epochSecond -= 1;
        const auto record = [&](const tendrildb::ChangeScope& s) {
          SshCommandRecordEntity::create(s, "conn", c.processId, c.pid, started, c.keepAlive);
        };
        co_await ChangeFuncs::change(record);
      }
      const auto tracker = std::make_shared<SshProcessTracker>(std::make_shared<ProcessSocketManager>(scope), scope);
      co_await tracker->reconcileSshCommandRecords();
      for (const auto& c : cases) {
        SCOPED_TRACE(c.processId);
        EXPECT_EQ(hasRecord(c.processId), c.followed);
        EXPECT_EQ(std::dynamic_pointer_cast<RecoveredSshProcess>(tracker->findProcess(c.processId)) != nullptr, c.followed);
      }
      const int unkept = waitForEnd(cases[1].pid);
      EXPECT_TRUE(WIFSIGNALED(unkept) && WTERMSIG(unkept) == SIGTERM) << "the live client without keep-alive was not ended";
      EXPECT_EQ(::waitpid(cases[3].pid, nullptr, WNOHANG), 0) << "the process that reused the pid was signalled";

      // A followed client that ends by itself takes its record with it.
      ::kill(cases[0].pid, SIGKILL);
      waitForEnd(cases[0].pid);
      const auto recordGone = [&] { return !hasRecord(cases[0].processId); };
      co_await untilDb(kernel, recordGone);
    };
    co_await rt::CoroutineScope(body);
  });
  ::kill(cases[3].pid, SIGKILL);
  waitForEnd(cases[3].pid);
}

app::daemon::openssh::ConnectionInfo to(std::optional<std::string> user, std::string host, std::optional<int32_t> port) {
  app::daemon::openssh::ConnectionInfo info;
  info.userName = std::move(user);
  info.host = std::move(host);
  info.port = port;
  return info;
}

TEST(SshConnectionRegistry, TheLatestConnectionMatchesUserHostAndPortExactly) {
  std::vector<int64_t> times{1000, 1001, 1002, 1003, 1004, 5000, 10};
  size_t next = 0;
  SshConnectionRegistry registry([&] { return times.at(next++); });
  registry.register_(to("alice", "host", 22));
  const auto later = registry.register_(to("alice", "host", 22));
  const auto userless = registry.register_(to(std::nullopt, "host", 22));
  const auto portless = registry.register_(to("alice", "host", std::nullopt));
  const auto elsewhere = registry.register_(to("alice", "other", 22));
  // Newest by its time, not by the order of registration.
  const auto newest = registry.register_(to("bob", "host", 2222));
  registry.register_(to("bob", "host", 2222));

  struct Case {
    std::optional<std::string> user;
    std::string host;
    std::optional<int32_t> port;
    std::optional<std::string> handle;
  } cases[] = {{"alice", "host", 22, later.connectionHandle},
               {std::nullopt, "host", 22, userless.connectionHandle},
               {"alice", "host", std::nullopt, portless.connectionHandle},
               {"alice", "other", 22, elsewhere.connectionHandle},
               {"bob", "host", 2222, newest.connectionHandle},
               {std::nullopt, "host", std::nullopt, std::nullopt},
               {"carol", "host", 22, std::nullopt},
               {"alice", "host", 23, std::nullopt}};
  for (const auto& c : cases) {
    const auto found = registry.getLatestOrNull(c.user, c.host, c.port);
    EXPECT_EQ(found ? std::optional(found->connectionHandle) : std::nullopt, c.handle)
        << c.user.value_or("-") << "@" << c.host << ":" << (c.port ? std::to_string(*c.port) : "-");
  }
  EXPECT_EQ(registry.get(later.connectionHandle), later);
  try {
    registry.get("nope");
    ADD_FAILURE() << "an unknown handle was found";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Connection not found: nope");
  }
}

}  // namespace
}  // namespace app::daemon::endpoints::ssh
