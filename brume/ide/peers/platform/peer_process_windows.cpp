// Who is behind a peer socket on Windows: the pid that Winsock names for the socket, the process's
// token, times and image, and its ancestry through one Toolhelp snapshot per generation. This
// system does not read another process's command line: the arguments stay empty and unknown.
#include <winsock2.h>
#include <windows.h>

#include "brume/ide/peers/peer_process.h"

#include "brume/ide/core/platform/process_windows.h"
#include "brume/ide/core/platform/windows_errors.h"

namespace brume::peers {

namespace backend = core::windows_backend;

namespace {

constexpr DWORD kGetPeerPid = 0x58000100;  // SIO_AF_UNIX_GETPEERPID
constexpr uint64_t kUnixEpochFiletime = 116444736000000000ULL;

int64_t precise_now() {
  FILETIME now{};
  GetSystemTimePreciseAsFileTime(&now);
  return int64_t((uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

// The start of a process read with its FILETIME form, for the comparison with a reading's time.
struct Start {
  uint64_t ms;
  int64_t filetime;
};

std::optional<Start> start_of(int64_t pid) {
  if (pid < 0) return std::nullopt;
  auto start = backend::read_process_start_time(uint64_t(pid));
  if (!start) return std::nullopt;
  return Start{start->unix_ms, start->filetime};
}

}  // namespace

PeerCredentials read_peer_credentials(NativeSocket socket) {
  PeerCredentials out;
  out.read_time = precise_now();
  ULONG pid = 0;
  DWORD returned = 0;
  if (WSAIoctl(SOCKET(socket), kGetPeerPid, nullptr, 0, &pid, sizeof pid, &returned, nullptr, nullptr) != 0) {
    out.error = backend::io_error_from_system(DWORD(WSAGetLastError()));
    return out;
  }
  if (pid == 0) {
    out.outcome = PeerCredentials::Outcome::NoPeer;
    return out;
  }
  out.outcome = PeerCredentials::Outcome::Ok;
  out.peer_pid = uint32_t(pid);
  out.same_user = backend::runs_as_current_user(out.peer_pid);
  if (auto start = start_of(pid)) out.process = ProcessRecord{out.peer_pid, start->ms};
  return out;
}

std::optional<uint64_t> process_start_ticks(int64_t pid) {
  auto start = start_of(pid);
  if (!start) return std::nullopt;
  return start->ms;
}

std::optional<ProcessImage> read_process_info(int64_t pid) {
  if (pid < 0 || pid > 4294967295LL) return std::nullopt;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  if (!process) return std::nullopt;
  ProcessImage image;
  image.executable_path = backend::read_process_image_path(uint64_t(pid));
  image.start_ticks = process_start_ticks(pid);
  CloseHandle(process);
  return image;
}

bool IdentityReader::descends_from_own(int64_t pid) const {
  if (pid < 0 || pid > 4294967295LL || own_pid < 0 || own_pid > 4294967295LL) return false;
  return backend::descends_from(uint32_t(pid), uint32_t(own_pid));
}

PeerIdentity IdentityReader::read(const PeerCredentials& credentials, const IdentityLog&) const {
  const PeerIdentity empty;
  if (credentials.outcome != PeerCredentials::Outcome::Ok) return empty;
  const int64_t pid = credentials.peer_pid;
  auto first = read_process_info(pid);
  if (!first || !first->start_ticks) return empty;
  // A process that started after the reading is a newer one under a reused pid.
  const int64_t started = int64_t(kUnixEpochFiletime + *first->start_ticks * 10000);
  if (started > credentials.read_time) return empty;
  PeerIdentity out;
  out.pid = pid;
  out.executable_path = first->executable_path;
  if (first->executable_path) out.binary_hash = hash_file(*first->executable_path).hash;
  if (check_ancestry) out.spawned_by_ide = descends_from_own(pid);
  auto second = read_process_info(pid);
  if (!second || !second->start_ticks || *second->start_ticks != *first->start_ticks) return empty;
  if (first->executable_path) out.known_interpreter = known_interpreter(*first->executable_path);
  out.grantable = true;
  return out;
}

}  // namespace brume::peers
