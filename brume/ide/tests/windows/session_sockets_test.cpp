// The session-directory client's sockets and process checks on Windows.
#include <winsock2.h>
#include <windows.h>
#include <afunix.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "brume/ide/core/platform/session_sockets_windows.h"
#include "brume/ide/core/platform/windows_text.h"
#include "brume/ide/tests/windows/windows_test_support.h"

namespace brume::core::windows_backend {
namespace {

using std::chrono::milliseconds;

TEST(UnixAddress, PathLimitsAndLayout) {
  auto fits = unix_socket_address(std::string(107, 'a'));
  ASSERT_TRUE(std::holds_alternative<UnixAddress>(fits));
  const auto& address = std::get<UnixAddress>(fits);
  EXPECT_EQ(address.length, 110);
  EXPECT_EQ(address.bytes[0], AF_UNIX);
  EXPECT_EQ(address.bytes[1], 0);
  EXPECT_EQ(address.bytes[2], 'a');
  EXPECT_EQ(address.bytes[109], 0) << "the path ends with a NUL";

  const std::string long_path(108, 'b');
  auto too_long = unix_socket_address(long_path);
  ASSERT_TRUE(std::holds_alternative<IoError>(too_long));
  EXPECT_EQ(std::get<IoError>(too_long).text, "the socket path " + long_path + " has 108 bytes, too many for sun_path");
  auto not_text = unix_socket_address("C:\\s\xff.sock");
  ASSERT_TRUE(std::holds_alternative<IoError>(not_text));
  EXPECT_EQ(std::get<IoError>(not_text).text, "the socket path is no UTF-8");
  EXPECT_EQ(std::get<IoError>(not_text).kind, IoKind::InvalidInput);
}

TEST(UnixAddress, ReceiveTimeoutInWholeMilliseconds) {
  struct Case {
    std::optional<std::chrono::nanoseconds> timeout;
    DWORD ms;
  };
  const Case cases[] = {
      {std::nullopt, 0},
      {std::chrono::microseconds(500), 1},
      {milliseconds(0), 1},
      {milliseconds(1500) + std::chrono::microseconds(999), 1500},
      {std::chrono::hours(24 * 365 * 100), 0xFFFFFFFFu},
  };
  for (const auto& c : cases) EXPECT_EQ(receive_timeout_ms(c.timeout), c.ms);
}

// Wine has no AF_UNIX: socket creation answers that the family is not supported.
bool af_unix_missing(std::string& why) {
  auto created = unix_socket_new();
  auto* error = std::get_if<IoError>(&created);
  if (!error) return false;
  why = error->text;
  return why.find("(os error " + std::to_string(WSAEAFNOSUPPORT) + ")") != std::string::npos;
}

TEST(UnixSocketClient, ConnectsAndNamesThePeer) {
  std::string why;
  if (af_unix_missing(why)) GTEST_SKIP() << "this system has no AF_UNIX sockets: " << why;
  wchar_t base[MAX_PATH + 1];
  DWORD length = GetTempPathW(MAX_PATH + 1, base);
  const std::string path = narrow(std::wstring(base, length)) + "brume-" + std::to_string(GetCurrentProcessId()) + ".sock";
  DeleteFileW(widen(path).c_str());
  SOCKET listener = socket(AF_UNIX, SOCK_STREAM, 0);
  auto address = std::get<UnixAddress>(unix_socket_address(path));
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(address.bytes), address.length), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  auto connected = unix_connect(path, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(std::holds_alternative<UnixSocket>(connected)) << std::get<IoError>(connected).text;
  SOCKET accepted = accept(listener, nullptr, nullptr);
  auto pid = socket_peer_pid(accepted);
  ASSERT_TRUE(std::holds_alternative<int32_t>(pid)) << std::get<IoError>(pid).text;
  EXPECT_EQ(std::get<int32_t>(pid), int32_t(GetCurrentProcessId()));
  EXPECT_FALSE(set_receive_timeout(accepted, milliseconds(1000)));
  closesocket(accepted);

  auto late = unix_connect(path, std::chrono::steady_clock::now() - milliseconds(1));
  ASSERT_TRUE(std::holds_alternative<IoError>(late));
  EXPECT_EQ(std::get<IoError>(late).text, "the connect to " + path + " did not end before the deadline");
  closesocket(listener);
  DeleteFileW(widen(path).c_str());
  auto missing = unix_connect(path, std::chrono::steady_clock::now() + std::chrono::seconds(10));
  EXPECT_TRUE(std::holds_alternative<IoError>(missing));
}

// The bounded connect under the session socket's, over loopback TCP (Wine has no AF_UNIX): a
// listener whose backlog is full keeps the next connect pending until the limit, and a port nobody
// listens on is refused.
TEST(UnixSocketClient, AConnectWaitsNoLongerThanItsLimit) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  auto tcp = [] { return UnixSocket(WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED)); };
  UnixSocket listener = tcp();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int size = sizeof address;
  ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  UnixSocket refusing = tcp();
  auto refused = connect_within(refusing.get(), reinterpret_cast<sockaddr*>(&address), sizeof address, milliseconds(5000));
  ASSERT_TRUE(std::holds_alternative<IoError>(refused)) << "nobody listens yet";
  EXPECT_EQ(std::get<IoError>(refused).kind, IoKind::ConnectionRefused) << std::get<IoError>(refused).text;

  ASSERT_EQ(listen(listener.get(), 1), 0);
  std::vector<UnixSocket> queued;
  for (int attempt = 0; attempt < 64; ++attempt) {
    UnixSocket client = tcp();
    const auto started = std::chrono::steady_clock::now();
    auto connected = connect_within(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address, milliseconds(300));
    if (auto* error = std::get_if<IoError>(&connected); error && error->kind == IoKind::ConnectionRefused && !queued.empty()) {
      WSACleanup();
      GTEST_SKIP() << "this system refuses a connect to a full backlog instead of leaving it pending";
    }
    ASSERT_TRUE(std::holds_alternative<bool>(connected)) << std::get<IoError>(connected).text;
    if (std::get<bool>(connected)) {
      queued.push_back(std::move(client));
      continue;
    }
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, milliseconds(250));
    EXPECT_LT(waited, std::chrono::seconds(10)) << "the connect waited past its limit";
    WSACleanup();
    return;
  }
  WSACleanup();
  FAIL() << "the backlog never filled after " << queued.size() << " connects";
}

TEST(SupervisorProcess, AliveUntilTerminatedWithCodeOne) {
  windows_tests::WaitingChild child(windows_tests::system_program(L"cmd.exe"), L"/q /k");
  ASSERT_NE(child.pid(), 0u);
  const int32_t pid = int32_t(child.pid());
  EXPECT_TRUE(process_alive(pid));
  EXPECT_FALSE(terminate_process(pid));
  wait_for_process_exit(pid, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  EXPECT_FALSE(process_alive(pid));
  DWORD code = 0;
  ASSERT_EQ(WaitForSingleObject(child.process(), 0), WAIT_OBJECT_0);
  GetExitCodeProcess(child.process(), &code);
  EXPECT_EQ(code, 1u);
  EXPECT_FALSE(terminate_process(pid)) << "an ended process needs no second end";
  EXPECT_FALSE(process_alive(-1));
  ASSERT_TRUE(terminate_process(-1));
  EXPECT_EQ(terminate_process(-1)->kind, IoKind::InvalidInput);
}

}  // namespace
}  // namespace brume::core::windows_backend
