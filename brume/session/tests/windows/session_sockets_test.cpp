// The Windows session sockets on the real Winsock: the bounded connect, over loopback TCP where the
// case needs no AF_UNIX (which Wine lacks), and the session socket's own connect where it exists.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "brume/session/platform/windows/session_probes.h"
#include "brume/session/platform/windows/session_sockets.h"

namespace brume::session::windows {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// With the flags of the session sockets, whose receive limits Winsock keeps only on overlapped sockets.
WinSocket tcp_socket() {
  return WinSocket(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, winsock::kNoInheritOverlapped));
}

// A loopback listener that never accepts; its port is bound before it listens.
struct Listener {
  WinSocket socket = tcp_socket();
  sockaddr_in address{};

  explicit Listener(int backlog) {
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(socket.handle(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int size = sizeof address;
    EXPECT_EQ(getsockname(socket.handle(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    if (backlog >= 0) {
      EXPECT_EQ(listen(socket.handle(), backlog), 0);
    }
  }
  const sockaddr* at() const { return reinterpret_cast<const sockaddr*>(&address); }
};

struct BoundedConnect : ::testing::Test {
  void SetUp() override { ASSERT_TRUE(winsock_startup()); }
};

// A listener whose backlog is full keeps the next connect pending: the wait ends at its limit, and
// every connect before it succeeded with a socket that blocks again.
TEST_F(BoundedConnect, AFullBacklogEndsTheWaitAtItsLimit) {
  Listener listener(1);
  std::vector<WinSocket> queued;
  for (int attempt = 0; attempt < 64; ++attempt) {
    WinSocket client = tcp_socket();
    const auto started = Clock::now();
    auto connected = connect_within(client.handle(), listener.at(), sizeof listener.address, milliseconds(300));
    if (!connected && connected.error().kind == IoKind::ConnectionRefused && !queued.empty())
      GTEST_SKIP() << "this system refuses a connect to a full backlog instead of leaving it pending";
    ASSERT_TRUE(connected) << connected.error().text;
    if (connected.value()) {
      // Blocking again: a read with a limit waits for it instead of answering "would block".
      ASSERT_TRUE(set_read_timeout(client.handle(), milliseconds(1)));
      char byte = 0;
      auto read = socket_recv(client.handle(), &byte, 1);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, IoKind::TimedOut) << read.error().text;
      queued.push_back(std::move(client));
      continue;
    }
    const auto waited = Clock::now() - started;
    EXPECT_GE(waited, milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(10)) << "the connect waited past its limit";
    EXPECT_FALSE(queued.empty()) << "the first connect of an empty backlog completes";
    return;
  }
  FAIL() << "the backlog never filled after " << queued.size() << " connects";
}

TEST_F(BoundedConnect, APortNobodyListensOnIsRefused) {
  Listener bound_only(-1);  // the port is taken but not listened on
  WinSocket client = tcp_socket();
  auto connected = connect_within(client.handle(), bound_only.at(), sizeof bound_only.address, milliseconds(5000));
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().kind, IoKind::ConnectionRefused) << connected.error().text;
}

TEST_F(BoundedConnect, TheSessionSocketOfNoSupervisorIsNotFoundOrRefused) {
  SOCKET probe = socket(AF_UNIX, SOCK_STREAM, 0);
  if (probe == INVALID_SOCKET && WSAGetLastError() == WSAEAFNOSUPPORT) GTEST_SKIP() << "Winsock has no AF_UNIX here";
  closesocket(probe);
  wchar_t base[MAX_PATH];
  DWORD length = GetTempPathW(MAX_PATH, base);
  std::string path;
  for (DWORD i = 0; i < length; ++i) path += char(base[i]);
  path += "brume-no-supervisor-" + std::to_string(GetCurrentProcessId()) + ".sock";
  auto connected = connect_with_deadline(path, Clock::now() + std::chrono::seconds(1));
  ASSERT_FALSE(connected);
  EXPECT_TRUE(connected.error().kind == IoKind::NotFound || connected.error().kind == IoKind::ConnectionRefused)
      << connected.error().text;
}

// A suspended copy of this test program: a process that runs until the test ends it. With an empty
// DACL, no other process of the user may open it.
struct ParkedChild {
  PROCESS_INFORMATION info{};

  explicit ParkedChild(bool empty_dacl = false) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    SECURITY_DESCRIPTOR descriptor{};
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    ACL empty{};
    InitializeAcl(&empty, sizeof empty, ACL_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, &empty, FALSE);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    std::wstring line = L"\"" + std::wstring(self) + L"\" --gtest_list_tests";
    EXPECT_TRUE(CreateProcessW(self, line.data(), empty_dacl ? &attributes : nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                               nullptr, nullptr, &startup, &info));
  }
  ~ParkedChild() {
    TerminateProcess(info.hProcess, 1);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
  }
  int32_t pid() const { return int32_t(info.dwProcessId); }

 private:
  STARTUPINFOW startup{sizeof startup};
};

uint64_t unix_ms_now() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count());
}

// The agent a stop checks: held by handle while it runs, child_survived until it ends, and never a
// process that is younger than the session.
TEST(StopAgent, APinnedAgentSurvivesUntilItEnds) {
  ParkedChild agent;
  auto pin = ProcessHandle::open_created_by(agent.pid(), unix_ms_now() + 1000);
  ASSERT_TRUE(pin);
  EXPECT_FALSE(pin->refused());
  auto survived = stop_outcome("abcdefghijk2", pin);
  EXPECT_EQ(survived.result, StopResult::ChildSurvived);
  EXPECT_EQ(survived.surviving_child_pid, agent.pid());
  ASSERT_TRUE(pin->terminate());
  pin->wait_exit(Clock::now() + std::chrono::seconds(30));
  auto stopped = stop_outcome("abcdefghijk2", pin);
  EXPECT_EQ(stopped.result, StopResult::Stopped);
  EXPECT_FALSE(stopped.surviving_child_pid);
  // A process created after the session is not its agent, whatever its id.
  EXPECT_FALSE(ProcessHandle::open_created_by(ParkedChild().pid(), 0));
}

// The supervisor a stop ends is held while it runs; once it has ended its id names nothing to end,
// though a handle of it is still open elsewhere.
TEST(StopAgent, TheSupervisorIsHeldOnlyWhileItRuns) {
  ParkedChild supervisor;
  auto pin = ProcessHandle::open_live(supervisor.pid());
  ASSERT_TRUE(pin);
  EXPECT_FALSE(pin->refused());
  ASSERT_TRUE(pin->terminate());
  pin->wait_exit(Clock::now() + std::chrono::seconds(30));
  EXPECT_FALSE(pin->alive());
  EXPECT_FALSE(ProcessHandle::open_live(supervisor.pid()));
}

TEST(StopAgent, AnAgentThisUserMayNotOpenCountsAsRunning) {
  ParkedChild agent(true);
  HANDLE probe = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(agent.pid()));
  if (probe) {
    CloseHandle(probe);
    GTEST_SKIP() << "this system lets its creator open a process of an empty DACL (Wine checks no process access)";
  }
  ASSERT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  auto pin = ProcessHandle::open_created_by(agent.pid(), unix_ms_now() + 1000);
  ASSERT_TRUE(pin) << "a refused open still names the agent";
  EXPECT_TRUE(pin->refused());
  auto outcome = stop_outcome("abcdefghijk2", pin);
  EXPECT_EQ(outcome.result, StopResult::ChildSurvived);
  EXPECT_EQ(outcome.surviving_child_pid, agent.pid());
}

}  // namespace
}  // namespace brume::session::windows
