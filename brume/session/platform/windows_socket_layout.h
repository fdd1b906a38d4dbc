#pragma once
// The portable half of the Winsock session sockets: the Unix-domain address as Winsock reads it,
// the time limits in milliseconds, the poll answer, the peer's process id, the kinds of Windows
// error codes and the process creation time. Needs no Windows header.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "brume/session/errors.h"

namespace brume::session::winsock {

inline constexpr uint16_t kFamilyUnix = 1;
inline constexpr size_t kPathBytes = 108;
inline constexpr int kListenBacklog = 128;
inline constexpr uint32_t kNoInheritOverlapped = 0x81;  // WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT
inline constexpr uint32_t kGetPeerPid = 0x58000100;     // SIO_AF_UNIX_GETPEERPID
inline constexpr uint16_t kPollReadNormal = 0x0100;
inline constexpr uint16_t kPollError = 0x0001, kPollHangUp = 0x0002, kPollInvalid = 0x0004;
inline constexpr size_t kMaxTransfer = 2147483647;

// sun_family (16-bit, little-endian) and sun_path; `length` is what bind and connect take.
struct UnixAddress {
  std::array<uint8_t, 2 + kPathBytes> bytes{};
  int length = 0;
};
IoResult<UnixAddress> unix_socket_address(const std::string& path);

// WSAPoll's timeout: whole milliseconds, at most 2,147,483,647 (negative counts as 0).
int poll_timeout_ms(std::chrono::nanoseconds timeout);
// SO_RCVTIMEO and SO_SNDTIMEO: none is 0 (no limit); at most 4,294,967,295; never 0 for a duration.
uint32_t socket_timeout_ms(std::optional<std::chrono::nanoseconds> timeout);

enum class PollAnswer { Ready, NotReady };
// The answer of WSAPoll for one listener entry; `result` is WSAPoll's return value, but -1 (a
// system error) is the caller's to report.
IoResult<PollAnswer> poll_answer(int result, uint16_t revents);

// The output of SIO_AF_UNIX_GETPEERPID as a signed process id.
IoResult<int32_t> peer_pid_value(uint32_t raw);

// The kind of a Win32 or Winsock error code; the text is the system's and comes with it.
IoKind windows_error_kind(uint32_t code);
IoError windows_error(uint32_t code, const std::string& system_text);

// A FILETIME (100 ns ticks since 1601) as milliseconds since 1970; 0 before 1970.
uint64_t filetime_to_unix_ms(uint64_t filetime);
// A process may be pinned for a session only when it was created no later than the session's
// created_at_ms: a later process reuses the id of the agent that ended.
bool created_no_later(uint64_t creation_filetime, uint64_t created_at_ms);

}  // namespace brume::session::winsock
