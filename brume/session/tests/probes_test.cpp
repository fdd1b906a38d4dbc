// The client-side probes against supervisors of the test's own that misbehave in one way each,
// and the bounded parts of the supervisor.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <future>
#include <thread>

#include "brume/session/session_dir.h"
#include "brume/session/session_events.h"
#include "brume/session/session_frames.h"
#include "brume/session/session_socket.h"
#include "harness.h"

namespace brume::session {
namespace {

using testing::TempDir;

// Listens at the socket of an id and does `serve` with each connection.
struct Peer {
  Socket listener;
  std::thread thread;
  Peer(const std::string& path, std::function<void(int)> serve) {
    unlink(path.c_str());
    listener = std::move(listen_unix_socket(path).value());
    thread = std::thread([this, serve] {
      for (;;) {
        auto client = accept_connection(listener.fd());
        if (!client) return;
        serve(client->fd());
      }
    });
  }
  ~Peer() {
    socket_shutdown(listener.fd());
    thread.join();
  }
};

void write_bytes(int fd, const Bytes& bytes) { (void)send_all(fd, bytes.data(), bytes.size()); }

struct Probes : ::testing::Test {
  TempDir tmp;
  std::string dir = tmp.path;
  std::string id = "abcdefghij23";
  std::string reason_with(std::function<void(int)> serve) {
    Peer peer(session_socket_path(dir, id), std::move(serve));
    auto sock = connect_session(dir, id);
    EXPECT_TRUE(sock.ok() && sock->has_value());
    auto info = query_session_info((*sock)->fd());
    return info.ok() ? "read" : info.error();
  }
};

TEST_F(Probes, InfoQueryReasons) {
  EXPECT_EQ(reason_with([](int) {}), "the supervisor closed the socket before Info");
  EXPECT_EQ(reason_with([](int fd) { write_bytes(fd, frame_encode(frame::Hello{1, 2, 3}).value()); }),
            "the first frame is Hello, not Info");
  EXPECT_EQ(reason_with([](int fd) { write_bytes(fd, {2, 0, 0, 0, 2, '{', '}'}); }).rfind("an Info that is not readable: ", 0), 0u);
  Info info;
  info.id = id;
  EXPECT_EQ(reason_with([&](int fd) {
              write_bytes(fd, {0, 0, 0, 0, 1, 9, 10, 0, 0, 0, 0});
              write_bytes(fd, frame_encode(frame::InfoFrame{info}).value());
            }),
            "read");
  // A supervisor that accepts and says nothing until the client leaves: about one second, then the reason.
  EXPECT_EQ(reason_with([](int fd) {
              uint8_t byte;
              while (recv(fd, &byte, 1, 0) > 0) {
              }
            }),
            "no Info within 1000 ms");
}

TEST_F(Probes, ListingShowsUnreadableSessionsAndSkipsDeadSockets) {
  {
    Socket dead = std::move(listen_unix_socket(session_socket_path(dir, "zzzzzzzzzzzz")).value());
  }  // the file stays, nobody listens
  Peer peer(session_socket_path(dir, id), [](int fd) { write_bytes(fd, frame_encode(frame::Exit{1}).value()); });
  auto listing = list_sessions(dir);
  ASSERT_TRUE(listing.ok());
  EXPECT_TRUE(listing->sessions.empty());
  ASSERT_EQ(listing->unreadable.size(), 1u);
  EXPECT_EQ(listing->unreadable[0].id, id);
  EXPECT_EQ(listing->unreadable[0].reason, "the first frame is Exit, not Info");
  EXPECT_TRUE(std::filesystem::exists(session_socket_path(dir, "zzzzzzzzzzzz")));
  auto stop = stop_session(dir, "zzzzzzzzzzzz", std::chrono::milliseconds(10));
  ASSERT_TRUE(stop.ok());
  EXPECT_EQ(stop->result, StopResult::Absent);
}

// A listener that never accepts, its backlog filled by connections that wait in it.
struct FullBacklog {
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::vector<int> waiting;
  explicit FullBacklog(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener, 0), 0);
    for (;;) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        EXPECT_EQ(errno, EAGAIN);
        close(fd);
        break;
      }
      waiting.push_back(fd);
    }
  }
  ~FullBacklog() {
    for (int fd : waiting) close(fd);
    if (listener >= 0) close(listener);
  }
};

// Runs `call` on a thread of its own; a call that still blocks after a long safety limit fails the
// test, and the listener's close then lets it return.
template <class Call>
auto bounded(FullBacklog& full, Call call) {
  auto result = std::async(std::launch::async, std::move(call));
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the call blocks";
    close(std::exchange(full.listener, -1));
  }
  return result.get();
}

TEST_F(Probes, AConnectToAFullBacklogEndsAtTheDeadline) {
  const std::string path = session_socket_path(dir, id);
  FullBacklog full(path);
  auto late = bounded(full, [&] { return connect_with_deadline(path, std::chrono::steady_clock::now() + Millis(100)); });
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, IoKind::TimedOut);
  EXPECT_EQ(late.error().text, "the connect to " + path + " did not end before the deadline");
  // The listing's one-second connect: the session is shown as unreadable, not waited for.
  auto listing = bounded(full, [&] { return list_sessions(dir); });
  ASSERT_TRUE(listing.ok());
  ASSERT_EQ(listing->unreadable.size(), 1u);
  EXPECT_EQ(listing->unreadable[0].reason,
            "cannot use " + path + ": the connect to " + path + " did not end before the deadline");
}

// A supervisor in a process of its own that ignores Stop and SIGTERM, holds the session lock and
// names `child_pid` in its Info: an agent of its own, or (to see that stop pins) a stranger.
pid_t fake_supervisor(const std::string& dir, const std::string& id, bool own_agent, pid_t stranger, int ready_fd) {
  Info info;
  info.id = id;
  info.cwd = "/";
  pid_t pid = fork();
  if (pid != 0) return pid;
  signal(SIGTERM, SIG_IGN);
  auto lock = open_session_lock_file(dir, id);
  (void)try_lock_file(lock.value());
  pid_t agent = own_agent ? fork() : stranger;
  if (agent == 0) {
    execl("/bin/sleep", "sleep", "600", nullptr);
    _exit(127);
  }
  info.child_pid = agent;
  auto frame = frame_encode(frame::InfoFrame{info}).value();
  unlink(session_socket_path(dir, id).c_str());
  auto listener = listen_unix_socket(session_socket_path(dir, id));
  int32_t agent_pid = agent;
  (void)!write(ready_fd, &agent_pid, sizeof agent_pid);
  for (;;) {
    auto client = accept_connection(listener->fd());
    if (!client) continue;
    (void)send_all(client->fd(), frame.data(), frame.size());
    uint8_t buffer[64];
    while (recv(client->fd(), buffer, sizeof buffer, 0) > 0) {
    }
  }
}

TEST_F(Probes, StopKillsAnIgnoringSupervisorAndOnlyItsOwnAgent) {
  for (bool own_agent : {true, false}) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t supervisor = fake_supervisor(dir, id, own_agent, getpid(), ready[1]);
    int32_t agent = 0;
    ASSERT_EQ(read(ready[0], &agent, sizeof agent), ssize_t(sizeof agent));
    close(ready[0]);
    close(ready[1]);
    auto stop = stop_session(dir, id, std::chrono::milliseconds(100));
    ASSERT_TRUE(stop.ok()) << stop.error().message;
    EXPECT_EQ(stop->result, StopResult::Stopped);
    int status = 0;
    ASSERT_EQ(waitpid(supervisor, &status, 0), supervisor);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // The stranger named as the agent, this test itself, was never signalled.
    if (own_agent) {
      EXPECT_TRUE(testing::eventually([&] { return !process_is_alive(agent); }));
    }
    EXPECT_FALSE(std::filesystem::exists(session_socket_path(dir, id)));
  }
}

// A child named with parentheses and spaces, as a process may name itself: its parent is read past
// the name, its end shows as a zombie until it is reaped, and then it has no record at all, not even
// through a record opened before.
TEST(ProcessStats, ReadPastTheNameUntilTheProcessIsGone) {
  auto self = read_process_stat(getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->parent, getppid());

  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    close(go[1]);
    prctl(PR_SET_NAME, "a) b (c");
    char byte = 1;
    (void)!write(ready[1], &byte, 1);
    (void)!read(go[0], &byte, 1);  // until the parent closes its end
    _exit(0);
  }
  close(ready[1]);
  close(go[0]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  auto running = read_process_stat(child);
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->parent, getpid());
  EXPECT_NE(running->state, 'Z');

  // Opened while it runs and read once it has been reaped, the record fails to read.
  const int opened = open(("/proc/" + std::to_string(child) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(opened, 0);

  close(go[1]);
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT), 0);  // ended, not yet reaped
  auto ended = read_process_stat(child);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->state, 'Z');
  EXPECT_EQ(ended->parent, getpid());

  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(read_process_stat(child).has_value());
  EXPECT_FALSE(read_process_stat_at(opened).has_value());
  close(opened);
  close(ready[0]);
}

TEST(SocketLayer, PathLimits) {
  std::string p107 = "/tmp/" + std::string(102, 'p');
  EXPECT_TRUE(check_unix_socket_path(p107).ok());
  std::string p108 = p107 + "q";
  auto refused = connect_unix_socket(p108);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text, "the socket path " + p108 + " has 108 bytes, too many for sun_path");
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_EQ(poll_listener(fds[0], std::chrono::milliseconds(0)).value(), PollResult::NotReady);
  EXPECT_EQ(socket_peer_pid(fds[0]).value(), getpid());
  close(fds[0]);
  close(fds[1]);
}

TEST(SupervisorParts, FirstDeviceAttributesRequestIsTakenOut) {
  Bytes chunk{'a', 0x1B, '[', 'c', 'b', 0x1B, '[', 'c'};
  EXPECT_TRUE(take_device_attributes_request(chunk));
  EXPECT_EQ(chunk, (Bytes{'a', 'b', 0x1B, '[', 'c'}));
  Bytes none{0x1B, '['};
  EXPECT_FALSE(take_device_attributes_request(none));
}

TEST(SupervisorParts, ConsoleInputHoldsReadersBackWhileFull) {
  ConsoleInput input;
  input.add_sender();
  input.send(Bytes(ConsoleInput::kLimit, 'x'));
  std::atomic<bool> passed{false};
  std::thread reader([&] {
    input.wait_for_space();
    passed = true;
  });
  EXPECT_FALSE(passed.load());  // it cannot pass before the writer takes the chunk
  Bytes taken;
  ASSERT_TRUE(input.receive(taken));
  reader.join();
  EXPECT_TRUE(passed.load());
  EXPECT_EQ(input.waiting_bytes(), 0u);
  input.remove_sender();
  EXPECT_FALSE(input.receive(taken));
}

}  // namespace
}  // namespace brume::session
