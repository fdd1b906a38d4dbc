/*
 * Converts between the session's own values and the forms Winsock and Win32 use: an address
 * record, millisecond limits, poll events, error codes and creation times. The functions only
 * compute; they make no system call and share no state, so the order of calls is free. A path or
 * process id that cannot be used comes back as an IoError, while a time limit out of range is
 * clamped instead.
 */
#include "brume/session/platform/windows_socket_layout.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "kernel/base/utf8.h"

namespace brume::session::winsock {

IoResult<UnixAddress> unix_socket_address(const std::string& path) {
  if (!quill::util::IsValidUtf8(path)) return IoError{IoKind::InvalidInput, "the socket path is no UTF-8"};
  // Equality is refused too, because sun_path needs room for a NUL: a path of 107 bytes is the
  // longest that passes.
  if (path.size() >= kPathBytes)
    return IoError{IoKind::InvalidInput,
                   "the socket path " + path + " has " + std::to_string(path.size()) + " bytes, too many for sun_path"};
  UnixAddress address;
  address.bytes[0] = uint8_t(kFamilyUnix & 0xFF);
  address.bytes[1] = uint8_t(kFamilyUnix >> 8);
  std::memcpy(address.bytes.data() + 2, path.data(), path.size());
  // Two family bytes, the path and its NUL, which is already there since the array starts zeroed:
  // a path of 20 bytes gives 23.
  address.length = int(path.size() + 3);
  return address;
}

int poll_timeout_ms(std::chrono::nanoseconds timeout) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  if (ms < 0) return 0;
  if (ms > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return int(ms);
}

uint32_t socket_timeout_ms(std::optional<std::chrono::nanoseconds> timeout) {
  if (!timeout) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*timeout).count();
  if (ms > int64_t(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  // duration_cast drops fractions, so 400 microseconds arrives here as 0, which would mean no
  // limit at all; it becomes 1.
  if (ms <= 0) return 1;
  return uint32_t(ms);
}

IoResult<PollAnswer> poll_answer(int result, uint16_t revents) {
  if (result <= 0) return PollAnswer::NotReady;
  // Readable wins over the failure bits: 0x0102 is Ready, while 0x0002 alone is an error.
  if (revents & kPollReadNormal) return PollAnswer::Ready;
  if (revents & (kPollError | kPollHangUp | kPollInvalid)) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", unsigned(revents));
    return IoError{IoKind::Other, std::string("the listener failed: the poll events ") + text};
  }
  return PollAnswer::NotReady;
}

IoResult<int32_t> peer_pid_value(uint32_t raw) {
  if (raw == 0) return IoError{IoKind::Other, "Winsock names no peer of the socket"};
  if (raw > uint32_t(std::numeric_limits<int32_t>::max()))
    return IoError{IoKind::Other, "the peer's process id " + std::to_string(raw) + " does not fit 32 signed bits"};
  return int32_t(raw);
}

IoKind windows_error_kind(uint32_t code) {
  switch (code) {
    case 2:      // ERROR_FILE_NOT_FOUND
    case 3:      // ERROR_PATH_NOT_FOUND
      return IoKind::NotFound;
    case 5:      // ERROR_ACCESS_DENIED
    case 10013:  // WSAEACCES
      return IoKind::PermissionDenied;
    case 10061:  // WSAECONNREFUSED
      return IoKind::ConnectionRefused;
    case 80:     // ERROR_FILE_EXISTS
    case 183:    // ERROR_ALREADY_EXISTS
      return IoKind::AlreadyExists;
    case 232:    // ERROR_NO_DATA
    case 10035:  // WSAEWOULDBLOCK
      return IoKind::WouldBlock;
    case 87:     // ERROR_INVALID_PARAMETER
    case 10022:  // WSAEINVAL
      return IoKind::InvalidInput;
    case 1460:   // ERROR_TIMEOUT
    case 10060:  // WSAETIMEDOUT
      return IoKind::TimedOut;
    default:
      return IoKind::Other;
  }
}

IoError windows_error(uint32_t code, const std::string& system_text) {
  std::string text = system_text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "unknown error";
  return {windows_error_kind(code), text + " (os error " + std::to_string(code) + ")"};
}

uint64_t filetime_to_unix_ms(uint64_t filetime) {
  constexpr uint64_t kUnixEpoch = 116444736000000000ULL;  // 1970-01-01 in 100 ns ticks since 1601
  // The subtraction is unsigned and would wrap to a huge time for an earlier date.
  if (filetime < kUnixEpoch) return 0;
  return (filetime - kUnixEpoch) / 10000;
}

bool created_no_later(uint64_t creation_filetime, uint64_t created_at_ms) {
  // Both sides are whole milliseconds, so a process created within the session's own millisecond
  // still passes.
  return filetime_to_unix_ms(creation_filetime) <= created_at_ms;
}

}  // namespace brume::session::winsock
