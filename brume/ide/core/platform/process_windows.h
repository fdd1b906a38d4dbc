#pragma once
// The Windows back end of a peer's identity: its user, start time, image path and whether it
// descends from this process, read through the process table. Compiled against the Windows headers only.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brume::core::windows_backend {

// The creation time of a process, in whole milliseconds: since 1970 and as a FILETIME count.
struct ProcessStartTime {
  uint64_t unix_ms = 0;
  int64_t filetime = 0;  // 100-ns intervals since 1601, truncated to whole milliseconds
};

// The bytes of the user SID of the process's primary token; the error code on failure.
struct SidResult {
  std::vector<uint8_t> sid;
  DWORD error = 0;
};
SidResult token_user_sid(HANDLE process);

// True when the process runs as the user of this process; false when it cannot be opened or read.
bool runs_as_current_user(uint32_t pid);

// None for a pid above 32 bits, a process that cannot be opened, or a creation time before 1970.
std::optional<ProcessStartTime> read_process_start_time(uint64_t pid);

// The Win32 path of the process's image, each unpaired surrogate as U+FFFD; none when unreadable.
std::optional<std::string> read_process_image_path(uint64_t pid);

// Whether `ancestor` is reached from `pid` through parent links within 64 generations, each parent
// started no later than its child, no pid visited twice. `pid` == `ancestor` is not a descent.
bool descends_from(uint32_t pid, uint32_t ancestor);

}  // namespace brume::core::windows_backend
