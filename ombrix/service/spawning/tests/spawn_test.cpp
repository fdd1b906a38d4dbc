// Starting children: failures before exec as chains of causes, the search of PATH, environments,
// standard streams on pipes and on a pseudo-terminal, descriptors a child must not inherit, exit
// statuses and signals.

// GCC 12 takes Asio's coroutine frames for a mismatched allocation; they are not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/service/spawning/executor.h"
#include "ombrix/service/spawning/spawn.h"
#include "ombrix/service/spawning/tests/spawn_support.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
using namespace ombrix::service::spawning;

using ombrix::service::spawning::testing::ReadAll;
using ombrix::service::spawning::testing::RunOnAgent;

asio::awaitable<void> Write(SpawnedChild& child, std::string_view text) {
  EXPECT_EQ(co_await child.stdin_writer->WriteAll(
                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())),
            0);
}

Command Shell(std::string script, EnvPolicy env = EnvPolicy::Inherit()) {
  return Command{"sh", {"-c", std::move(script)}, std::nullopt, std::move(env)};
}

TEST(Spawn, FailuresBeforeExecComeBackAsChains) {
  struct Case {
    Command command;
    int error_number;
    std::string text;
  } cases[] = {
      {{"/no/such/program", {}, std::nullopt, EnvPolicy::Inherit()},
       ENOENT,
       "Child process \"/no/such/program\" didn't reach exec(): exec() failed: No such file or directory (os error 2)"},
      {{"true", {}, "/no/such/dir", EnvPolicy::Inherit()},
       ENOENT,
       "Child process \"true\" didn't reach exec(): Unable to set working directory: Some(\"/no/such/dir\"): No such "
       "file or directory (os error 2)"},
      {{"/etc/passwd", {}, std::nullopt, EnvPolicy::Inherit()},
       EACCES,
       "Child process \"/etc/passwd\" didn't reach exec(): exec() failed: Permission denied (os error 13)"},
      // Searched in the child's PATH, not the agent's.
      {{"sh", {}, std::nullopt, EnvPolicy::Replace({{"PATH", "/nonexistent"}})},
       ENOENT,
       "Child process \"sh\" didn't reach exec(): exec() failed: No such file or directory (os error 2)"},
      {{"sh", {"-c", std::string("e\0", 2)}, std::nullopt, EnvPolicy::Inherit()},
       0,
       "Argument string cannot contain 0 byte: nul byte found in provided data at position: 1"},
      {{std::string("s\0h", 3), {}, std::nullopt, EnvPolicy::Inherit()},
       0,
       "Program path string cannot contain 0 byte: nul byte found in provided data at position: 1"},
      {{"true", {}, std::string("/\0", 2), EnvPolicy::Inherit()},
       0,
       "Current dir cannot contain 0 byte: nul byte found in provided data at position: 1"},
      {{"true", {}, std::nullopt, EnvPolicy::Replace({{"A", std::string("x\0", 2)}})},
       0,
       "Env string cannot contain 0 byte: nul byte found in provided data at position: 1"},
  };
  RunOnAgent([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      for (StdioMode stdio : {StdioMode(StderrMode::kSeparate), StdioMode(PtyOptions{24, 80, true, false})}) {
        try {
          co_await StartProcess(c.command, stdio);
          ADD_FAILURE() << "started: " << c.text;
        } catch (const SpawnError& error) {
          EXPECT_EQ(ChainText(std::current_exception()), c.text);
          EXPECT_EQ(error.error_number(), c.error_number);
        }
      }
    }
  });
}

// A tree of candidates for the search of `cmd`: each found one prints where it lies.
class ProgramSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/ombrix-search-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* dir : {"empty", "plain", "dirs", "dirs/cmd", "bin", "work", "work/sub", "bare"})
      ASSERT_EQ(::mkdir((root_ + "/" + dir).c_str(), 0755), 0) << dir;
    Write("plain/cmd", "#!/bin/sh\necho plain\n", 0644);
    Write("bin/cmd", "#!/bin/sh\necho bin\n", 0755);
    Write("work/cmd", "#!/bin/sh\necho work\n", 0755);
    Write("work/sub/cmd", "#!/bin/sh\necho sub\n", 0755);
    Write("bare/cmd", "echo bare\n", 0755);  // no interpreter line: run by /bin/sh
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void Write(const std::string& name, const std::string& text, mode_t mode) {
    const std::string path = root_ + "/" + name;
    std::ofstream(path) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  // A PATH of directories under the tree ("" stays an empty entry).
  std::string Path(std::initializer_list<const char*> dirs) const {
    std::string path;
    bool first = true;
    for (const char* dir : dirs) {
      if (!std::exchange(first, false)) path += ":";
      if (*dir) path += root_ + "/" + dir;
    }
    return path;
  }

  std::string root_;
};

TEST_F(ProgramSearch, ChoosesAsExecvpDoes) {
  struct Case {
    std::string program;
    std::string path;
    std::string output;  // empty: the start fails with `error_number`
    int error_number = 0;
  } cases[] = {
      {"cmd", Path({"empty", "none"}), "", ENOENT},
      {"cmd", Path({"plain", "bin"}), "bin\n"},            // not executable, then found later
      {"cmd", Path({"empty", "plain"}), "", EACCES},       // refused, the last one missing
      {"cmd", Path({"plain", "empty"}), "", EACCES},       // a refusal decides the failure
      {"cmd", Path({"dirs", "bin"}), "bin\n"},             // a directory named like the command
      {"cmd", Path({"dirs"}), "", EACCES},
      {"sub/cmd", Path({"bin"}), "sub\n"},                 // a slash: not searched
      {"./cmd", Path({"bin"}), "work\n"},
      {"cmd", Path({"", "bin"}), "work\n"},                // an empty entry: the working directory
      {"cmd", Path({"empty", "", "bin"}), "work\n"},
      {"cmd", Path({"empty", "plain", ""}), "work\n"},
      {"cmd", "sub:" + Path({"bin"}), "sub\n"},            // relative to the working directory
      {"cmd", Path({"bare", "bin"}), "bare\n"},
  };
  // The PATH given in place of the agent's environment, given over it, and the agent's own.
  const std::string agent_path = std::getenv("PATH");
  RunOnAgent([&]() -> asio::awaitable<void> {
    for (auto kind : {EnvPolicy::Kind::kReplace, EnvPolicy::Kind::kMerge, EnvPolicy::Kind::kInherit}) {
      for (const auto& c : cases) {
        Environment given{{"PATH", c.path}};
        EnvPolicy env{kind, kind == EnvPolicy::Kind::kInherit ? Environment{} : given};
        ::setenv("PATH", kind == EnvPolicy::Kind::kInherit ? c.path.c_str() : agent_path.c_str(), 1);
        Command command{c.program, {}, root_ + "/work", env};
        const std::string context = c.program + " in " + c.path + " (" + TextOf(command) + ")";
        try {
          auto child = co_await StartProcess(command, StderrMode::kSeparate);
          EXPECT_EQ(co_await ReadAll(*child.stdout_reader), c.output) << context;
          EXPECT_EQ(TextOf((co_await child.process->Wait2()).status), "Code(0)") << context;
        } catch (const SpawnError& error) {
          EXPECT_EQ(c.output, "") << context << ": " << error.what();
          EXPECT_EQ(error.error_number(), c.error_number) << context;
        }
      }
    }
  });
  ::setenv("PATH", agent_path.c_str(), 1);
}

TEST(Spawn, EnvironmentOfTheChild) {
  ::setenv("OMBRIX_SPAWN_TEST", "agent", 1);
  struct Case {
    EnvPolicy env;
    StdioMode stdio;
    std::string output;
  } cases[] = {
      {EnvPolicy::Clear(), StderrMode::kSeparate, ""},
      {EnvPolicy::Replace({{"A", "1"}, {"B", "two words"}}), StderrMode::kSeparate, "A=1\nB=two words\n"},
      {EnvPolicy::Clear(), PtyOptions{24, 80, false, false}, "TERM=xterm\r\n"},
      {EnvPolicy::Replace({{"TERM", "dumb"}}), PtyOptions{24, 80, false, false}, "TERM=dumb\r\n"},
  };
  RunOnAgent([&]() -> asio::awaitable<void> {
    for (auto& c : cases) {
      Command env{"/usr/bin/env", {}, std::nullopt, c.env};
      auto child = co_await StartProcess(env, c.stdio);
      EXPECT_EQ(co_await ReadAll(*child.stdout_reader), c.output);
      co_await child.process->Wait2();
    }
    Environment given{{"OMBRIX_SPAWN_TEST", "given"}};
    auto merging = Shell("echo $OMBRIX_SPAWN_TEST:${PATH:+path}", EnvPolicy::Merge(given));
    auto merged = co_await StartProcess(merging, StderrMode::kSeparate);
    EXPECT_EQ(co_await ReadAll(*merged.stdout_reader), "given:path\n");
    auto inherited = co_await StartProcess(Shell("echo $OMBRIX_SPAWN_TEST"), StderrMode::kSeparate);
    EXPECT_EQ(co_await ReadAll(*inherited.stdout_reader), "agent\n");
  });
}

// The agent's environment as `env` prints it for a child that inherits it, with `given` merged in.
std::string ExpectedEnvironment(const Environment& given = {}) {
  Environment variables;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    auto equals = text.find('=');
    if (equals != std::string_view::npos && equals > 0)
      variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  for (const auto& [name, value] : given) variables[name] = value;
  std::string lines;
  for (const auto& [name, value] : variables) lines += name + "=" + value + "\n";
  return lines;
}

// Each child gets the agent's environment as it is at the start, after every kind of change to it
// (a variable added, changed, removed, set back to an earlier value), alone and with variables
// merged in before, among and after the agent's own names.
TEST(Spawn, ChildrenFollowTheAgentsEnvironmentChanges) {
  const Environment given{{"AAAA_OMBRIX_FIRST", "1"}, {"OMBRIX_SPAWN_CHANGE", "given"}, {"zzzz_ombrix_last", "2"}};
  const std::function<void()> changes[] = {
      [] {},
      [] { ::setenv("OMBRIX_SPAWN_CHANGE", "first", 1); },
      [] { ::setenv("OMBRIX_SPAWN_CHANGE", "second", 1); },
      [] { ::setenv("OMBRIX_SPAWN_OTHER", "other", 1); },
      [] { ::unsetenv("OMBRIX_SPAWN_CHANGE"); },
      [] { ::setenv("OMBRIX_SPAWN_CHANGE", "first", 1); },  // the C library may hand back its earlier string
      [] { ::unsetenv("OMBRIX_SPAWN_OTHER"); },
  };
  const EnvPolicy policies[] = {EnvPolicy::Inherit(), EnvPolicy::Merge(given)};
  RunOnAgent([&]() -> asio::awaitable<void> {
    for (std::size_t step = 0; step < std::size(changes); ++step) {
      changes[step]();
      for (const auto& env : policies) {
        Command command{"/usr/bin/env", {}, std::nullopt, env};
        auto child = co_await StartProcess(command, StderrMode::kSeparate);
        EXPECT_EQ(co_await ReadAll(*child.stdout_reader), ExpectedEnvironment(env.value))
            << "step " << step << ", " << TextOf(command);
        co_await child.process->Wait2();
      }
    }
  });
  ::unsetenv("OMBRIX_SPAWN_CHANGE");
}

TEST(Spawn, StandardErrorModes) {
  struct Case {
    StderrMode mode;
    std::string out, err;
  } cases[] = {{StderrMode::kSeparate, "o\n", "e\n"}, {StderrMode::kIntoStdout, "o\ne\n", ""}, {StderrMode::kDiscard, "o\n", ""}};
  RunOnAgent([&]() -> asio::awaitable<void> {
    for (auto& c : cases) {
      auto child = co_await StartProcess(Shell("echo o; echo e >&2"), c.mode);
      EXPECT_EQ(co_await ReadAll(*child.stdout_reader), c.out);
      EXPECT_EQ(co_await ReadAll(*child.stderr_reader), c.err);
    }
  });
}

// Input far beyond a pipe's room: the write waits for the child to take it, all of it arrives,
// and dropping the writer ends the child's input.
TEST(Spawn, InputLargerThanAPipeWaitsForRoom) {
  const std::string input(4 << 20, 'x');
  const Command count{"wc", {"-c"}, std::nullopt, EnvPolicy::Inherit()};
  RunOnAgent([&]() -> asio::awaitable<void> {
    auto child = co_await StartProcess(count, StderrMode::kSeparate);
    co_await Write(child, input);
    co_await Write(child, "tail");
    child.stdin_writer.reset();
    EXPECT_EQ(co_await ReadAll(*child.stdout_reader), std::to_string(input.size() + 4) + "\n");
    EXPECT_EQ(TextOf((co_await child.process->Wait2()).status), "Code(0)");
  });
}

TEST(Spawn, PseudoTerminalEchoAndClosedInput) {
  RunOnAgent([]() -> asio::awaitable<void> {
    for (bool echo : {false, true}) {
      const PtyOptions pty{24, 80, echo, false};
      auto child = co_await StartProcess(Shell("read x; echo got:$x"), pty);
      EXPECT_FALSE(child.stderr_reader);
      co_await Write(child, "abc\n");
      EXPECT_EQ(co_await ReadAll(*child.stdout_reader), echo ? "abc\r\ngot:abc\r\n" : "got:abc\r\n");
    }
    const PtyOptions closed_input{24, 80, false, true};
    auto closed = co_await StartProcess(Shell("if [ -e /proc/$$/fd/0 ]; then echo open; else echo closed; fi"),
                                        closed_input);
    EXPECT_EQ(co_await ReadAll(*closed.stdout_reader), "closed\r\n");
    const PtyOptions sized_pty{33, 101, false, false};
    auto sized = co_await StartProcess(Shell("stty size"), sized_pty);
    EXPECT_EQ(co_await ReadAll(*sized.stdout_reader), "33 101\r\n");
  });
}

TEST(Spawn, TheAgentsDescriptorsAreNotInherited) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);  // without close-on-exec, as sockets of libraries may be
  ASSERT_EQ(::dup2(pipe_ends[1], 77), 77);
  RunOnAgent([]() -> asio::awaitable<void> {
    for (StdioMode stdio : {StdioMode(StderrMode::kSeparate), StdioMode(PtyOptions{24, 80, false, false})}) {
      // One command, no pipeline: the shell holds no pipe end of its own while ls reads its descriptors.
      auto child = co_await StartProcess(Shell("ls -1 /proc/$$/fd"), stdio);
      std::string listed = co_await ReadAll(*child.stdout_reader);
      std::erase(listed, '\r');
      EXPECT_EQ(listed, "0\n1\n2\n");
    }
  });
  ::close(77);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

// The start blocks every signal around the child's creation; the program must get the starting
// thread's mask back (or an empty one when signals are reset), never the blocked set.
TEST(Spawn, TheChildsSignalMaskAndIgnoredSignals) {
  sigset_t usr1, before;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &usr1, &before), 0);  // the runtime's threads inherit it
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &previous), 0);
  struct Case {
    bool reset;
    std::string blocked, ignored_usr2;
  } cases[] = {{false, "0000000000000200", "yes"}, {true, "0000000000000000", "no"}};
  RunOnAgent([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      Command status{"sh", {"-c", "grep '^SigBlk' /proc/self/status | cut -f2; "
                                 "ign=$(grep '^SigIgn' /proc/self/status | cut -f2); "
                                 "[ $(( 0x$ign & 0x800 )) -ne 0 ] && echo yes || echo no"},
                     std::nullopt, EnvPolicy::Inherit()};
      auto child = co_await SpawnChildProcess(std::move(status), StderrMode::kSeparate, c.reset);
      EXPECT_EQ(co_await ReadAll(*child.stdout_reader), c.blocked + "\n" + c.ignored_usr2 + "\n") << c.reset;
    }
  });
  ::sigaction(SIGUSR2, &previous, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TEST(Spawn, ExitStatusesAndSignals) {
  struct Case {
    std::string script;
    std::string status;
  } cases[] = {{"exit 0", "Code(0)"}, {"exit 255", "Code(255)"}, {"kill -9 $$", "Signal(\"SIGKILL\")"},
               {"kill -SEGV $$", "Signal(\"SIGSEGV\")"}};
  RunOnAgent([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      auto child = co_await StartProcess(Shell(c.script), StderrMode::kSeparate);
      auto exit = co_await child.process->Wait2();
      EXPECT_EQ(TextOf(exit.status), c.status);
      EXPECT_FALSE(exit.signal_sent);
      // Asked again: the same status, at once.
      EXPECT_EQ(TextOf((co_await child.process->Wait2()).status), c.status);
    }
    auto killed = co_await StartProcess(Shell("kill -9 $$"), StderrMode::kSeparate);
    EXPECT_EQ(TextOf(co_await killed.process->Wait()), "Signal(\"SIGKILL\")");

    // Signalled by its owner: Aborted, however it ended; its status shows the signal.
    auto terminated = co_await StartProcess(Shell("trap 'exit 0' TERM; echo ready; while :; do sleep 0.1; done"),
                                            StderrMode::kSeparate);
    std::uint8_t ready[6];
    auto first = co_await terminated.stdout_reader->ReadSome(ready);
    EXPECT_EQ(first.count, 6u);
    EXPECT_EQ(terminated.process->Terminate(), 0);
    auto exit = co_await terminated.process->Wait2();
    EXPECT_TRUE(exit.signal_sent);
    EXPECT_EQ(TextOf(exit.status), "Code(0)");
    EXPECT_EQ(TextOf(co_await terminated.process->Wait()), "Aborted");
    // Reaped: no signal goes out under its pid any more.
    EXPECT_EQ(terminated.process->Kill(), ESRCH);
  });
}

// An agent started with children's statuses left to the system (SIGCHLD ignored, or SA_NOCLDWAIT)
// still learns how each child ended.
TEST(Spawn, StatusesWhenTheSystemWouldReapChildren) {
  struct sigaction ignored {}, not_waited {}, previous {};
  ignored.sa_handler = SIG_IGN;
  not_waited.sa_handler = SIG_DFL;
  not_waited.sa_flags = SA_NOCLDWAIT;
  for (const struct sigaction& disposition : {ignored, not_waited}) {
    ASSERT_EQ(::sigaction(SIGCHLD, &disposition, &previous), 0);
    RunOnAgent([]() -> asio::awaitable<void> {
      auto child = co_await StartProcess(Shell("exit 3"), StderrMode::kSeparate);
      EXPECT_EQ(TextOf((co_await child.process->Wait2()).status), "Code(3)");
    });
    ::sigaction(SIGCHLD, &previous, nullptr);
  }
}

TEST(Spawn, WaitStatusDecoding) {
  struct Case {
    int status;
    std::optional<std::string> text;
  } cases[] = {{0, "Code(0)"},
               {255 << 8, "Code(255)"},
               {SIGTERM, "Signal(\"SIGTERM\")"},
               {SIGSEGV | 0x80, "Signal(\"SIGSEGV\")"},  // core dumped
               {34, "Other"},                            // a real-time signal has no name
               {0x137f, std::nullopt},                   // stopped
               {0xffff, std::nullopt}};                  // continued
  for (const auto& c : cases) {
    auto decoded = DecodeWaitStatus(c.status);
    EXPECT_EQ(decoded ? std::optional(TextOf(*decoded)) : std::nullopt, c.text) << c.status;
  }
}

}  // namespace
