// Child processes on real programs: input, exit codes and termination, every observer of an exit
// sees its code however many threads reap at once, a child in a session of its own, and the standard
// error pipe.

#include "daemon/os/process/child_process.h"
#include "kernel/runtime/runtime.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace app::daemon::os::process {
namespace {

std::string readAll(int fd) {
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

namespace rt = quill::runtime;

std::shared_ptr<ChildProcess> startShell(const std::string& script, bool newSession = false) {
  ProcessStart start;
  start.command = {"/bin/sh", "-c", script};
  start.error = Redirect::pipe();
  start.newSession = newSession;
  return ChildProcess::start(start);
}

std::shared_ptr<ChildProcess> startProgram(std::vector<std::string> command) {
  ProcessStart start;
  start.command = std::move(command);
  return ChildProcess::start(start);
}

TEST(ChildProcess, InputExitCodesAndTermination) {
  auto body = []() -> rt::Task<void> {
    auto child = startProgram({"cat"});
    const std::string text = "to the child";
    child->writeInput(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    child->closeInput();
    EXPECT_EQ(readAll(child->takeOutput()), text);
    EXPECT_EQ(co_await child->awaitExit(), 0);
    EXPECT_EQ(co_await child->awaitExit(), 0);
    EXPECT_THROW(child->writeInput(std::span<const uint8_t>()), quill::util::IOException);

    auto sleeping = startProgram({"sleep", "600"});
    sleeping->terminate(false);
    EXPECT_EQ(co_await sleeping->awaitExit(), 128 + SIGTERM);
    sleeping->terminate(true);  // reaped: nothing happens

    const auto failing = startProgram({"sh", "-c", "exit 7"});
    EXPECT_EQ(co_await failing->awaitExit(), 7);

    auto early = startProgram({"sh", "-c", "exec 0<&-; sleep 0"});
    co_await early->awaitExit();
    const std::vector<uint8_t> bytes(1 << 20, 'x');
    EXPECT_THROW(early->writeInput(bytes), quill::util::IOException);  // EPIPE, not a SIGPIPE for the process
  };
  rt::RunBlocking(body, rt::Context(rt::dispatchers::Default()));
}

// Several threads wake on the same exit and reap at once: one of them reaps, and none may take the
// others' "already reaped" for the exit code, nor signal the pid afterwards.
TEST(ChildProcess, ThreadsReapingAtOnceAllSeeTheExitCode) {
  const char* longer = std::getenv("VELMORA_STRESS");
  const int rounds = longer ? 500 : 40;
  for (int round = 0; round < rounds; ++round) {
    const auto child = startShell("read line; exit 3");
    std::vector<std::optional<int32_t>> seen(4);
    std::vector<std::thread> observers;
    for (auto& code : seen) {
      observers.emplace_back([&child, &code] {
        code = child->waitFor(std::chrono::minutes(2));
        child->terminate(true);  // after the reap: must not signal anything
      });
    }
    child->closeInput();  // the read ends, and the child with it
    for (auto& observer : observers) observer.join();
    for (const auto& code : seen) ASSERT_EQ(code, std::optional<int32_t>(3)) << "round " << round;
    EXPECT_EQ(child->exitCode(), std::optional<int32_t>(3));
    EXPECT_FALSE(child->isAlive());
  }
}

TEST(ChildProcess, ASessionOfItsOwnAndTheErrorPipe) {
  const std::string session = std::to_string(::getsid(0));
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "own session" : "the daemon's session");
    const auto child = startShell("cut -d' ' -f6 /proc/$$/stat >&2", own);
    child->closeInput();
    const std::string sid = readAll(child->takeErrorOutput());
    EXPECT_EQ(sid, (own ? std::to_string(child->pid()) : session) + "\n");
    EXPECT_EQ(child->takeErrorOutput(), -1);  // taken once
    EXPECT_EQ(child->waitFor(std::chrono::minutes(2)), std::optional<int32_t>(0));
  }
}

TEST(ChildProcess, TheStartInstantIsTheSystemsAndAGoneProcessHasNone) {
  const auto child = startShell("exit 0");
  const auto started = child->startInstantMillis();
  ASSERT_TRUE(started);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Clock ticks are 10 ms and the boot time is whole seconds.
  EXPECT_LE(*started, now + 1000);
  EXPECT_GT(*started, now - 60'000);
  child->waitFor(std::chrono::minutes(2));
  EXPECT_EQ(processStartInstantMillis(child->pid()), std::nullopt);
}

}  // namespace
}  // namespace app::daemon::os::process
