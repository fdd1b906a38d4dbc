// The supervisor run in this process on a manual clock: the grace of a stop and the linger of a
// session nobody watches end exactly when the clock says, whatever the real time.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <thread>

#include "brume/session/host.h"
#include "brume/session/session_dir.h"
#include "brume/session/session_frames.h"
#include "brume/session/session_socket.h"
#include "harness.h"

namespace brume::session {
namespace {

using namespace testing;
using namespace std::chrono_literals;

struct HostOnManualClock : ::testing::Test {
  TempDir tmp;
  std::string dir = tmp / "sessions";
  std::string id = "clockclock23";
  ManualClock clock;
  Clock::time_point start = clock.now();
  std::thread host;

  static void SetUpTestSuite() {
    std::string bin = program();
    setenv("BRUME_LIBGHOSTTY_VT", (bin.substr(0, bin.rfind('/')) + "/libghostty-vt.so").c_str(), 1);
  }
  void start_host(const std::string& agent_script) {
    HostArgs args;
    args.id = id;
    args.command = {"/bin/sh", "-c", agent_script};
    host = std::thread([this, args] { EXPECT_TRUE(run_host(dir, args, clock).ok()); });
  }
  void TearDown() override {
    // A failed test may leave the session running; it goes with the process then.
    if (host.joinable()) HasFailure() ? host.detach() : host.join();
  }
  std::string socket_path() { return session_socket_path(dir, id); }
  std::optional<Info> info() {
    auto sock = connect_unix_socket(socket_path());
    if (!sock) return std::nullopt;
    auto got = query_session_info(sock->fd());
    if (!got) return std::nullopt;
    return got.value();
  }
  Info live_info() {
    std::optional<Info> got;
    EXPECT_TRUE(eventually([&] { return (got = info()).has_value(); }));
    return got.value_or(Info{});
  }
};

bool process_runs(int32_t pid) {
  const auto stat = read_process_stat(pid);
  return stat && stat->state != 'Z';
}

std::optional<uint32_t> exit_code_from(int fd) {
  timeval bound{20, 0};  // a failure, not a hang
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  for (;;) {
    auto raw = frame_read_raw(fd);
    if (!raw || std::holds_alternative<StreamEnd>(raw.value())) return std::nullopt;
    auto& frame = std::get<RawFrame>(raw.value());
    auto decoded = frame_decode(frame.kind, frame.payload.data(), frame.payload.size());
    if (!decoded) return std::nullopt;
    if (auto* session_frame = std::get_if<SessionFrame>(&decoded.value()))
      if (auto* exit = std::get_if<frame::Exit>(session_frame)) return exit->code;
  }
}

TEST_F(HostOnManualClock, StopKillsAnAgentIgnoringTermWhenTheGraceIsOver) {
  start_host("trap '' TERM HUP; exec sleep 600");
  Info first = live_info();
  ASSERT_TRUE(first.child_pid.has_value());
  auto stopper = connect_unix_socket(socket_path());
  ASSERT_TRUE(stopper.ok());
  ASSERT_TRUE(frame_write(stopper->fd(), frame::Stop{}).ok());
  clock.await_sleeper_at(start + 5s);

  clock.set(start + 5s - 1ms);
  // Two queries in turn: the loop has passed its deadline checks at the new time before the second.
  ASSERT_TRUE(info().has_value());
  auto second = info();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->child_pid, first.child_pid);
  EXPECT_TRUE(process_runs(*first.child_pid));

  clock.set(start + 5s);
  EXPECT_EQ(exit_code_from(stopper->fd()), 128u + SIGKILL);
  host.join();
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

TEST_F(HostOnManualClock, ASessionNobodyWatchesLingersFiveSecondsOnTheClock) {
  start_host("exit 3");
  // The agent's end shows as an Info without a child; the linger runs from the clock's time then.
  ASSERT_TRUE(eventually([&] {
    auto got = info();
    return got && !got->child_pid;
  }));
  clock.await_sleeper_at(start + 5s);

  clock.set(start + 5s - 1ms);
  ASSERT_TRUE(info().has_value());
  EXPECT_TRUE(info().has_value());

  auto watcher = connect_unix_socket(socket_path());
  ASSERT_TRUE(watcher.ok());
  ASSERT_TRUE(query_session_info(watcher->fd()).ok());  // the loop has taken the watcher in
  clock.set(start + 5s);
  EXPECT_EQ(exit_code_from(watcher->fd()), 3u);
  host.join();
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

}  // namespace
}  // namespace brume::session
