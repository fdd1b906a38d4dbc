#pragma once
// A connected pair of loopback TCP sockets, for the Windows tests of socket I/O that need no AF_UNIX
// (which Wine lacks). Include it before <windows.h>.
#include <winsock2.h>

#include <gtest/gtest.h>

namespace brume::core::windows_tests {

// Winsock stays started while the pair lives; the client's end is closed with it, the accepted end
// is the test's to hand on or close.
struct LoopbackPair {
  SOCKET client = INVALID_SOCKET;
  SOCKET accepted = INVALID_SOCKET;

  LoopbackPair() {
    WSADATA data;
    EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    int size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    accepted = accept(listener, nullptr, nullptr);
    EXPECT_NE(accepted, INVALID_SOCKET);
    closesocket(listener);
  }
  ~LoopbackPair() {
    close_client();
    WSACleanup();
  }
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  void close_client() {
    if (client != INVALID_SOCKET) closesocket(client);
    client = INVALID_SOCKET;
  }
};

}  // namespace brume::core::windows_tests
