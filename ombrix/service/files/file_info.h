#pragma once
// A file's attributes as the service reads them (stat or lstat, the link's target, the case
// sensitivity of a directory's file system, the file times; on Windows the Windows layer's metadata,
// file_info_windows.cpp), and their protocol form FileInfo.

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/service/files/fs_error.h"
#ifdef _WIN32
#include "ombrix/windows/file_metadata.h"
#endif

namespace ombrix::service::files {

enum class SymlinkPolicy { kDoNotResolve = 0, kJustResolve = 1, kResolveAndFollow = 2 };
// 0, 1, 2; any other number is taken as kDoNotResolve.
SymlinkPolicy SymlinkPolicyOf(std::int32_t number);
const char* NameOf(SymlinkPolicy policy);

enum class CaseSensitivity { kSensitive, kInsensitive, kUnknown };
// By the file-system type of `path` (statfs); kUnknown for a type not known or a failed query.
CaseSensitivity CaseSensitivityOf(const std::string& path);

// Rate limit of the file-time messages: at most one per 10 s for each label, none in the first 10 s.
class TimeLogThrottles {
 public:
  enum Label { kAccessed, kCreated, kModified };
  TimeLogThrottles();
  bool Allow(Label label);

 private:
  std::chrono::steady_clock::time_point base_;
  std::array<std::atomic<std::uint64_t>, 3> last_logged_{};
};

struct TimeSinceEpoch {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
};

// The access and modification times of `info`, each left out when it cannot be given (before 1970);
// the creation time, which stat does not give, is logged as missing (rate-limited).
struct FileTimes {
  std::optional<TimeSinceEpoch> accessed, modified;
};
FileTimes FileTimesOf(const struct stat& info, const std::string& path, TimeLogThrottles& throttles);

struct Stat {
  enum class Kind { kOther, kDirectory, kRegular, kSymlink } kind = Kind::kOther;
  CaseSensitivity case_sensitivity = CaseSensitivity::kUnknown;  // directories
  std::uint64_t size = 0;                                        // regular files
  std::optional<std::string> link_target;                        // links, when asked for
  std::uint32_t uid = 0, gid = 0, mode = 0;
  std::uint64_t dev = 0, ino = 0;
  std::optional<TimeSinceEpoch> accessed, created, modified;
#ifdef _WIN32
  // Windows' own record, whose attributes and identity stand for the POSIX ones above there.
  windows::WinFileInfo windows;
#endif

  std::string DebugForm() const;
};

using StatOutcome = std::variant<Stat, IoFailure>;

// `info` of the file at `path`; reads the link target when `read_link_target` (a blocking call).
StatOutcome StatFromMetadata(const struct stat& info, const std::string& path, bool read_link_target,
                             TimeLogThrottles& throttles);
// stat or lstat of `path` by `policy`, on the blocking pool.
boost::asio::awaitable<StatOutcome> StatPath(std::string path, SymlinkPolicy policy, std::shared_ptr<TimeLogThrottles> throttles);
// The same, blocking the calling thread.
StatOutcome StatPathNow(const std::string& path, SymlinkPolicy policy, TimeLogThrottles& throttles);

protocol::FileInfo ToFileInfo(const Stat& stat);

// Whether `path` holds a zero byte (such a name never reaches a system call).
inline bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

}  // namespace ombrix::service::files
