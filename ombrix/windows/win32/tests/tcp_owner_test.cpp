// The own-user check of a loopback peer on real connections: a connection of this process is of
// the agent's own user; ends that no connection has are unknown.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "ombrix/windows/win32/windows_headers.h"

#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ombrix/windows/platform.h"

namespace ombrix::windows {
namespace {

using platform::TcpEnds;

class Winsock : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data_), 0); }
  void TearDown() override {
    for (SOCKET s : sockets_) closesocket(s);
    WSACleanup();
  }
  SOCKET Open(int family) {
    SOCKET s = socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (s != INVALID_SOCKET) sockets_.push_back(s);
    return s;
  }

  // A loopback connection of this process: the ends as the agent's accepted socket sees them.
  std::optional<TcpEnds> Connect(int family) {
    sockaddr_storage address{};
    int length = 0;
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      length = sizeof v6;
    }
    SOCKET listener = Open(family);
    if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return std::nullopt;
    SOCKET client = Open(family);
    if (connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0) return std::nullopt;
    SOCKET accepted = accept(listener, nullptr, nullptr);
    if (accepted == INVALID_SOCKET) return std::nullopt;
    sockets_.push_back(accepted);
    sockaddr_storage ours{}, peer{};
    int ours_length = sizeof ours, peer_length = sizeof peer;
    getsockname(accepted, reinterpret_cast<sockaddr*>(&ours), &ours_length);
    getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &peer_length);
    TcpEnds ends;
    ends.v6 = family == AF_INET6;
    auto fill = [&](const sockaddr_storage& from, std::array<std::uint8_t, 16>& bytes, std::uint16_t& port) {
      if (ends.v6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(from);
        std::memcpy(bytes.data(), &v6.sin6_addr, 16);
        port = ntohs(v6.sin6_port);
      } else {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
        std::memcpy(bytes.data(), &v4.sin_addr, 4);
        port = ntohs(v4.sin_port);
      }
    };
    fill(ours, ends.our_address, ends.our_port);
    fill(peer, ends.peer_address, ends.peer_port);
    return ends;
  }

 private:
  WSADATA data_{};
  std::vector<SOCKET> sockets_;
};

// Whether this system's TCP table names this process as the owner of any of its sockets.
bool TableNamesOwners() {
  DWORD size = 0;
  GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
  std::vector<char> table(size + 4096);
  size = static_cast<DWORD>(table.size());
  if (GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0) != NO_ERROR) return false;
  const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i)
    if (rows->table[i].dwOwningPid == GetCurrentProcessId()) return true;
  return false;
}

TEST_F(Winsock, ConnectionOfThisProcessIsOfTheOwnUser) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "v4" : "v6");
    const auto ends = Connect(family);
    if (!ends) {
      if (family == AF_INET6) continue;  // no IPv6 loopback on this host
      FAIL() << "no loopback connection: " << WSAGetLastError();
    }
    if (!TableNamesOwners()) GTEST_SKIP() << "this system's TCP table names no owning process of a socket";
    EXPECT_EQ(platform::LoopbackPeerIsOwnUser(*ends), std::optional<bool>(true));
  }
}

TEST_F(Winsock, EndsOfNoConnectionAreUnknown) {
  const auto ends = Connect(AF_INET);
  ASSERT_TRUE(ends.has_value());
  TcpEnds swapped = *ends;  // the agent's own end seen as the peer's: no row has it that way round
  std::swap(swapped.peer_port, swapped.our_port);
  swapped.our_port = static_cast<std::uint16_t>(swapped.our_port + 1);
  EXPECT_EQ(platform::LoopbackPeerIsOwnUser(swapped), std::nullopt);
}

}  // namespace
}  // namespace ombrix::windows
