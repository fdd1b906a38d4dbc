// The command runner on real programs: the merged capture, end of input, undecodable output, the
// clean-up of a cancelled run (TERM ignored included), the streams a child inherits, and no capture
// file left behind.

#include "daemon/os/process/command_runner.h"
#include "kernel/runtime/runtime.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace app::daemon::os::process {
namespace {

namespace rt = quill::runtime;
using rt::Task;
namespace fs = std::filesystem;

class CommandRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("runner-test-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device()()));
    fs::create_directories(dir_);
    oldTmp_ = ::getenv("TMPDIR") ? std::optional<std::string>(::getenv("TMPDIR")) : std::nullopt;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    EXPECT_EQ(captureFiles(), 0) << "a capture file was left behind";
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(dir_);
  }
  int captureFiles() const {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().string().rfind("velmorad-exec-out", 0) == 0) ++n;
    }
    return n;
  }
  CommandRunner::CommandResult run(std::vector<std::string> command, CommandRunner::Configure configure = {}) {
    return rt::RunBlocking([&]() -> Task<CommandRunner::CommandResult> {
      co_return co_await CommandRunner::runCapturingOutput(command, configure);
    }, rt::Context(rt::dispatchers::Default()));
  }
  std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

  fs::path dir_;
  std::optional<std::string> oldTmp_;
};

TEST_F(CommandRunnerTest, CapturesBothStreamsInWritingOrderAndTheExitCode) {
  struct Case {
    const char* script;
    int exitCode;
    const char* output;
  };
  const Case cases[] = {
      {"echo only-err >&2", 0, "only-err\n"},
      {"echo 1; echo 2 >&2; echo 3; echo 4 >&2; exit 7", 7, "1\n2\n3\n4\n"},
      {"cat; echo after-eof", 0, "after-eof\n"},  // standard input ends at once
      {"true", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto result = run(sh(c.script));
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.output.text, std::optional<std::string>(c.output)) << result.Text();
  }
}

TEST_F(CommandRunnerTest, UndecodableOutputIsAResultNotAFailure) {
  const auto result = run(sh("printf 'ok \\377\\376'; exit 3"));
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_FALSE(result.output.text);
  ASSERT_TRUE(result.output.failure);
  EXPECT_NE(quill::util::MessageOf(result.output.failure).find("not valid UTF-8"), std::string::npos);
}

TEST_F(CommandRunnerTest, TheRunnersRedirectionWinsOverTheCallback) {
  const fs::path elsewhere = dir_ / "elsewhere";
  const int fd = ::open(elsewhere.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const auto result = run(sh("echo $GREETING"), [&](ProcessStart& start) {
    start.output = Redirect::file(fd);
    start.environment["GREETING"] = "hello";
    start.environment.erase("BROWSER");
  });
  ::close(fd);
  EXPECT_EQ(result.output.text, "hello\n");
  EXPECT_EQ(fs::file_size(elsewhere), 0u);
  fs::remove(elsewhere);
}

TEST_F(CommandRunnerTest, AChildInheritsOnlyItsStandardStreams) {
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);  // without close-on-exec, like a socket some library opened
  const auto result = run(sh("for fd in " + std::to_string(leaked[0]) + " " + std::to_string(leaked[1]) +
                             "; do test -e /proc/$$/fd/$fd && echo open $fd; done; echo checked"));
  ::close(leaked[0]);
  ::close(leaked[1]);
  EXPECT_EQ(result.output.text, "checked\n");
}

TEST_F(CommandRunnerTest, ADetachedChildIsReapedOnceItEnds) {
  const int64_t pid = ChildProcess::startDetached({"true"});
  // Blocks until the child has ended, leaving it to the reaper (ECHILD: already reaped).
  siginfo_t ended{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  // A zombie still answers signal 0; only a reaped process is gone. The reaper follows the end at
  // once; one that never comes leaves the loop to the test's time-out.
  while (::kill(static_cast<pid_t>(pid), 0) == 0) std::this_thread::yield();
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(CommandRunnerTest, AProgramThatCannotStartFailsTheCall) {
  try {
    run({(dir_ / "no-such-program").string()});
    ADD_FAILURE() << "started";
  } catch (const ProcessStartException& e) {
    EXPECT_EQ(e.error, ENOENT);
  }
}

// Runs `script` (which writes its pid into the fifo "ready" and then waits) and cancels the run once
// the pid has arrived; returns the pid and the cancellation's cause.
std::pair<pid_t, std::exception_ptr> cancelOnceRunning(const fs::path& dir, const std::string& script) {
  const fs::path fifo = dir / "ready";
  ::mkfifo(fifo.c_str(), 0600);
  pid_t pid = -1;
  std::exception_ptr cancellation;
  rt::RunBlocking([&]() -> Task<void> {
    const rt::Scope scope = co_await rt::CurrentScope();
    const std::vector<std::string> command = {"/bin/sh", "-c", script};
    auto runner = scope.Async([&]() -> Task<CommandRunner::CommandResult> {
      co_return co_await CommandRunner::runCapturingOutput(command);
    });
    auto readPid = [&]() -> Task<pid_t> {
      std::ifstream in(fifo);
      pid_t value = -1;
      in >> value;
      co_return value;
    };
    pid = co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), readPid);
    runner.job()->Cancel();
    try {
      co_await runner.Await();
    } catch (const rt::CancellationException&) {
      cancellation = std::current_exception();
    }
  }, rt::Context(rt::dispatchers::Default()));
  fs::remove(fifo);
  return {pid, cancellation};
}

TEST_F(CommandRunnerTest, ACancelledRunEndsItsChild) {
  const auto [pid, cancellation] = cancelOnceRunning(dir_, "echo $$ > " + (dir_ / "ready").string() + "; exec sleep 1000");
  ASSERT_TRUE(cancellation);
  EXPECT_FALSE(quill::util::CauseOf(cancellation));
  EXPECT_NE(::kill(pid, 0), 0) << "the child still exists";
}

TEST_F(CommandRunnerTest, AChildIgnoringTermIsKilled) {
  const auto [pid, cancellation] =
      cancelOnceRunning(dir_, "trap '' TERM; echo $$ > " + (dir_ / "ready").string() + "; exec sleep 1000");
  ASSERT_TRUE(cancellation);
  EXPECT_NE(::kill(pid, 0), 0) << "the child still exists";
}

TEST_F(CommandRunnerTest, DestroyingAnEndedProcessReturnsAtOnce) {
  rt::RunBlocking([&]() -> Task<void> {
    ProcessStart start;
    start.command = {"true"};
    const auto child = ChildProcess::start(start);
    EXPECT_EQ(co_await child->awaitExit(), 0);
    co_await CommandRunner::destroyAndAwait(child);
  }, rt::Context(rt::dispatchers::Default()));
}

}  // namespace
}  // namespace app::daemon::os::process
