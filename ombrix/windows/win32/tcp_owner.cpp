// The owner of a loopback TCP connection's other end: the process the TCP table names for it, and
// that process's token user compared with the agent's own.

// Winsock's headers before <windows.h>, which would otherwise bring the old <winsock.h>.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "ombrix/windows/win32/windows_headers.h"

#include <iphlpapi.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ombrix/windows/platform.h"

namespace ombrix::windows::platform {

namespace {

struct OwnedHandle {
  HANDLE handle = nullptr;
  ~OwnedHandle() {
    if (handle != nullptr) CloseHandle(handle);
  }
};

// The TCP table of one address family with the owning process of each row; empty when unreadable.
std::vector<char> OwnerTable(ULONG family) {
  std::vector<char> table;
  DWORD size = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD result = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                                             TCP_TABLE_OWNER_PID_ALL, 0);
    if (result == NO_ERROR) return table;
    if (result != ERROR_INSUFFICIENT_BUFFER) break;
    table.resize(size);  // the table grew between the calls: asked again
  }
  return {};
}

std::uint16_t PortOf(DWORD network_order) { return ntohs(static_cast<u_short>(network_order)); }

std::optional<DWORD> OwningProcess(const TcpEnds& ends) {
  const std::vector<char> table = OwnerTable(ends.v6 ? AF_INET6 : AF_INET);
  if (table.empty()) return std::nullopt;
  if (ends.v6) {
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const auto& row = rows->table[i];
      if (PortOf(row.dwLocalPort) == ends.peer_port && PortOf(row.dwRemotePort) == ends.our_port &&
          std::memcmp(row.ucLocalAddr, ends.peer_address.data(), 16) == 0 &&
          std::memcmp(row.ucRemoteAddr, ends.our_address.data(), 16) == 0)
        return row.dwOwningPid;
    }
    return std::nullopt;
  }
  const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const auto& row = rows->table[i];
    if (PortOf(row.dwLocalPort) == ends.peer_port && PortOf(row.dwRemotePort) == ends.our_port &&
        std::memcmp(&row.dwLocalAddr, ends.peer_address.data(), 4) == 0 &&
        std::memcmp(&row.dwRemoteAddr, ends.our_address.data(), 4) == 0)
      return row.dwOwningPid;
  }
  return std::nullopt;
}

// The SID of the token user of `process`; empty when it cannot be read.
std::vector<char> TokenUserOf(HANDLE process) {
  OwnedHandle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token.handle)) return {};
  DWORD size = 0;
  GetTokenInformation(token.handle, TokenUser, nullptr, 0, &size);
  std::vector<char> buffer(size);
  if (size == 0 || !GetTokenInformation(token.handle, TokenUser, buffer.data(), size, &size)) return {};
  const PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  std::vector<char> copy(GetLengthSid(sid));
  if (!CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) return {};
  return copy;
}

}  // namespace

std::optional<bool> LoopbackPeerIsOwnUser(const TcpEnds& ends) {
  const auto pid = OwningProcess(ends);
  if (!pid || *pid == 0) return std::nullopt;
  OwnedHandle peer{OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid)};
  if (peer.handle == nullptr) return std::nullopt;
  const auto theirs = TokenUserOf(peer.handle), ours = TokenUserOf(GetCurrentProcess());
  if (theirs.empty() || ours.empty()) return std::nullopt;
  return EqualSid(const_cast<char*>(theirs.data()), const_cast<char*>(ours.data())) != FALSE;
}

}  // namespace ombrix::windows::platform
