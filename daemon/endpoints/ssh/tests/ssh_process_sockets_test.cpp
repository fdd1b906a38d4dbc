// The two sockets of a command, with a local shell standing in for the `ssh` client: the owner-only
// directory, another user's client refused, a departed client leaving the input open for the next
// one, commands that wait for clients without holding threads, and the clean-up.

#include "daemon/endpoints/ssh/process_sockets.h"
#include "daemon/core/shared/socket_path.h"
#include "daemon/openssh/testing/loopback_ssh.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace app::daemon::endpoints::ssh {
namespace {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
using app::daemon::openssh::impl::OpenSshProcess;
using app::daemon::openssh::impl::ProcessDescription;

// The daemon's directories below one private temporary directory, before anything reads them.
const fs::path& home() {
  static const app::daemon::openssh::testing::TempDirectory directory("vsock");
  static const bool set = [] {
    ::setenv("VELMORA_DAEMON_DATA_DIRECTORY", (directory.path() / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", directory.path().c_str(), 1);
    ::chmod(directory.path().c_str(), 0700);
    return true;
  }();
  (void)set;
  return directory.path();
}

int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{30, 0};  // a safety limit: a missing answer fails instead of hanging
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

std::string readBytes(int fd, size_t count) {
  std::string out(count, '\0');
  size_t got = 0;
  while (got < count) {
    const ssize_t n = ::read(fd, out.data() + got, count - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// `count` commands running `sh -c script`, each with its two sockets, numbered from `first`
// ("c0ffee00", "c0ffee01", ...).
struct Commands {
  std::vector<std::shared_ptr<OpenSshProcess>> processes;
  std::vector<ProcessSockets> sockets;

  Commands(const rt::Scope& scope, ProcessSocketManager& manager, int count, const std::string& script, int first = 10) {
    for (int i = 0; i < count; ++i) {
      const int number = first + i;
      const std::string id = std::string(number < 10 ? "c0ffee0" : "c0ffee") + std::to_string(number);
      const ProcessDescription description{{"sh", "-c", script}, {}, false};
      processes.push_back(std::make_shared<OpenSshProcess>(id, description.command, nullptr, std::nullopt, description,
                                                           std::nullopt, scope, std::vector<std::string>{}));
      sockets.push_back(manager.createSocketsForProcess(id, processes.back()));
    }
  }
  rt::Task<void> end() {
    for (const auto& process : processes) {
      process->close(true);
      co_await process->awaitFinished();
    }
    for (const auto& command : sockets) command.cleanup();
  }
};

// Runs the task body(scope, manager) in a fresh home, with a socket manager of the body's scope.
template <class F>
void withManager(F body) {
  home();
  rt::RunBlocking(
      [&]() -> rt::Task<void> {
        co_await rt::CoroutineScope([&](rt::Scope scope) -> rt::Task<void> {
          ProcessSocketManager manager(scope);
          co_await body(scope, manager);
        });
      },
      rt::Context(rt::dispatchers::Default()));
}

// Runs body(process, sockets) against `sh -c script`; afterwards the command is ended and cleaned up.
template <class F>
void withCommand(const std::string& script, F body) {
  withManager([&](const rt::Scope& scope, ProcessSocketManager& manager) -> rt::Task<void> {
    Commands command(scope, manager, 1, script, 0);
    co_await body(command.processes[0], command.sockets[0]);
    co_await command.end();
  });
}

TEST(ProcessSockets, ADepartedClientLeavesTheInputOpenForTheNextOne) {
  withCommand("cat", [](auto, const ProcessSockets& sockets) -> rt::Task<void> {
    const int first = connectTo(sockets.stdinStdoutSocketPath);
    EXPECT_EQ(::write(first, "one\n", 4), 4);
    EXPECT_EQ(readBytes(first, 4), "one\n");
    ::close(first);  // gone for good, while cat prints nothing more
    const int second = connectTo(sockets.stdinStdoutSocketPath);
    EXPECT_EQ(::write(second, "two\n", 4), 4);
    // The output stream replays what it still holds to the new client, then the new output.
    EXPECT_EQ(readBytes(second, 8), "one\ntwo\n");
    ::close(second);
    co_return;
  });
}

// The last command's "-io" socket still echoes a line.
void expectEchoOn(const ProcessSockets& sockets) {
  const int client = connectTo(sockets.stdinStdoutSocketPath);
  EXPECT_EQ(::write(client, "last\n", 5), 5);
  EXPECT_EQ(readBytes(client, 5), "last\n");
  ::close(client);
}

// A command waiting for its clients holds no thread: more commands than the blocking pool has threads
// for two acceptors each still serve a client of the last one.
TEST(ProcessSockets, WaitingCommandsHoldNoThread) {
  constexpr int kCommands = 40;  // 80 acceptors, the blocking pool has 64 threads
  withManager([&](const rt::Scope& scope, ProcessSocketManager& manager) -> rt::Task<void> {
    Commands commands(scope, manager, kCommands, "cat");
    expectEchoOn(commands.sockets.back());
    co_await commands.end();
  });
}

// Nor does a client that stops reading: commands whose output fills the sockets of clients that read
// nothing, more than the blocking pool has threads for, leave a client of another command served.
TEST(ProcessSockets, ClientsThatDoNotReadHoldNoThread) {
  constexpr int kCommands = 70;  // 140 copies waiting for their clients, the blocking pool has 64 threads
  // A megabyte on each stream, far more than a socket's buffer, standard error in lines. The flood
  // waits for a line of input, so that it starts once both clients are there.
  const std::string floods =
      "echo ready >&2; read go; (head -c 1000000 /dev/zero | tr '\\0' x | fold -w 99 >&2 &); "
      "head -c 1000000 /dev/zero; cat";
  withManager([&](const rt::Scope& scope, ProcessSocketManager& manager) -> rt::Task<void> {
    Commands flooding(scope, manager, kCommands, floods);
    // Each pair of clients reads the start of its floods and then stops, so that every copy to a
    // client is bound to find the socket full before the next command is started.
    std::vector<int> silent;
    for (const auto& sockets : flooding.sockets) {
      const int err = connectTo(sockets.stderrSocketPath);
      EXPECT_EQ(readBytes(err, 6), "ready\n");
      const int io = connectTo(sockets.stdinStdoutSocketPath);
      EXPECT_EQ(::write(io, "go\n", 3), 3);
      EXPECT_EQ(readBytes(io, 10000).size(), 10000u);
      EXPECT_EQ(readBytes(err, 10000).size(), 10000u);
      silent.insert(silent.end(), {io, err});
      if (::testing::Test::HasFailure()) break;  // each further client would wait out its limit
    }
    Commands last(scope, manager, 1, "cat", 99);
    expectEchoOn(last.sockets.back());
    for (const int client : silent) ::close(client);
    co_await flooding.end();
    co_await last.end();
  });
}

TEST(ProcessSockets, LiveInAnOwnerOnlyDirectoryAndReplaceStaleFiles) {
  home();
  // Where the command sockets go while the private directory fits, as the daemon's rule places it.
  const fs::path directory = app::daemon::shared::DaemonSocket::getSuitableSocketPath("ssh");
  fs::create_directories(directory);
  { std::ofstream(directory / "c0ffee00-io") << "stale"; }
  withCommand("cat", [&](auto, const ProcessSockets& sockets) -> rt::Task<void> {
    EXPECT_EQ(fs::path(sockets.stdinStdoutSocketPath), directory / "c0ffee00-io");
    EXPECT_EQ(fs::path(sockets.stderrSocketPath), directory / "c0ffee00-err");
    EXPECT_EQ(fs::status(directory).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(sockets.stdinStdoutSocketPath).type(), fs::file_type::socket);
    co_return;
  });
  EXPECT_FALSE(fs::exists(directory / "c0ffee00-io"));
  EXPECT_FALSE(fs::exists(directory / "c0ffee00-err"));
}

// Even with the file permissions opened up, a client of another user gets nothing through.
TEST(ProcessSockets, AClientOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  const passwd* user = ::getpwnam("velmora-test");  // the unprivileged test user, else nobody
  if (!user) user = ::getpwnam("nobody");
  ASSERT_NE(user, nullptr);
  const uid_t other = user->pw_uid;
  const gid_t group = user->pw_gid;
  withCommand("cat", [other, group](auto, const ProcessSockets& sockets) -> rt::Task<void> {
    const fs::path io = sockets.stdinStdoutSocketPath;
    std::vector<fs::path> opened;  // the directories on the way that others could not pass
    for (fs::path directory = io.parent_path(); directory != directory.root_path(); directory = directory.parent_path()) {
      if ((fs::status(directory).permissions() & fs::perms::others_exec) == fs::perms::none) {
        fs::permissions(directory, fs::perms::others_exec, fs::perm_options::add);
        opened.push_back(directory);
      }
    }
    fs::permissions(io, fs::perms::all);
    // Another program: the test process has threads, so a forked copy of it may do nothing but exec.
    const std::string uid = std::to_string(other), gid = std::to_string(group), path = io.string();
    char* const argv[] = {const_cast<char*>(FOREIGN_CLIENT_BINARY), const_cast<char*>(uid.c_str()),
                          const_cast<char*>(gid.c_str()), const_cast<char*>(path.c_str()), nullptr};
    int pipe[2];
    EXPECT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    pid_t child = -1;
    EXPECT_EQ(::posix_spawn(&child, FOREIGN_CLIENT_BINARY, &actions, nullptr, argv, environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readBytes(pipe[0], 4), "none");
    ::close(pipe[0]);
    // The command's own user is still served, and nothing of the refused client reached the input.
    const int own = connectTo(io.string());
    EXPECT_EQ(::write(own, "mine\n", 5), 5);
    EXPECT_EQ(readBytes(own, 5), "mine\n");
    ::close(own);
    for (const auto& directory : opened) fs::permissions(directory, fs::perms::others_exec, fs::perm_options::remove);
    co_return;
  });
}

}  // namespace
}  // namespace app::daemon::endpoints::ssh
