#pragma once
// Who is behind a peer socket: the credentials the kernel gives for a connected Unix socket, and the
// identity of a process read from /proc. A process is its pid together with its start time in clock
// ticks since boot, which no clock step moves.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "brume/ide/core/io_error.h"
#include "brume/ide/json/value.h"
#include "brume/ide/peers/native_socket.h"

namespace brume::peers {

struct ProcessRecord {
  uint32_t pid = 0;
  uint64_t start_ticks = 0;  // on Windows: milliseconds since 1970
  bool operator==(const ProcessRecord&) const = default;
};

struct PeerCredentials {
  enum class Outcome { Ok, NoPeer, Error } outcome = Outcome::Error;
  std::optional<ProcessRecord> process;
  uint32_t peer_pid = 0;
  bool same_user = false;
  core::IoError error;  // Error
  int64_t read_time = 0;  // Windows: the FILETIME count when the reading began
};

struct PeerIdentity {
  std::vector<std::string> arguments;
  std::optional<std::string> executable_path;
  std::optional<std::string> binary_hash;
  int64_t pid = -1;
  std::map<std::string, std::string> argument_file_hashes;  // decimal index -> hash
  bool arguments_known = false;
  bool grantable = false;
  bool spawned_by_ide = false;
  bool argument_files_known = true;
  bool known_interpreter = false;
};

// The twelve members, ordered by key.
json::Value identity_json(const PeerIdentity& identity);

PeerCredentials read_peer_credentials(NativeSocket socket);

std::optional<uint64_t> process_start_ticks(int64_t pid);
std::optional<int64_t> process_parent(int64_t pid);

struct ProcessImage {
  std::optional<uint64_t> start_ticks;
  std::optional<std::string> executable_path;
  std::vector<std::string> arguments;
  bool arguments_known = false;
};
std::optional<ProcessImage> read_process_info(int64_t pid);

struct FileHash {
  std::optional<std::string> hash;  // none: over the limit
  std::optional<core::IoError> error;
};
FileHash hash_file(const std::string& path, uint64_t limit = UINT64_MAX);

// The executable's base name, lower-cased, ".exe" and trailing digits and dots dropped, is one of the
// known script interpreters.
bool known_interpreter(const std::string& executable_path);

using IdentityLog = std::function<void(const std::string& text)>;  // debug lines

struct IdentityReader {
  int64_t own_pid = 0;
  bool check_ancestry = false;
  // Never fails: obstacles empty a member or give the empty identity (pid -1).
  PeerIdentity read(const PeerCredentials& credentials, const IdentityLog& log = {}) const;
  bool descends_from_own(int64_t pid) const;
};

}  // namespace brume::peers
