#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/service/files/file_info.h"

namespace ombrix::service::files {

namespace {

constexpr std::string_view kDefinitionTarget = "ombrix_service::fs::definition";
constexpr const char* kLabels[] = {"accessed", "created", "modified"};

std::optional<TimeSinceEpoch> FileTime(const struct timespec& time, TimeLogThrottles::Label label, const std::string& path,
                                       TimeLogThrottles& throttles) {
  if (time.tv_nsec < 0 || time.tv_nsec >= 1'000'000'000) {
    OMBRIX_DEBUG(kDefinitionTarget, "Failed to unwrap system time",
                 {logging::Str("label", kLabels[label]),
                  logging::Raw("err", "Error { kind: InvalidData, message: \"invalid timestamp\" }"),
                  logging::Str("path", path)});
    return std::nullopt;
  }
  if (time.tv_sec < 0) {
    if (throttles.Allow(label))
      OMBRIX_INFO(kDefinitionTarget, "Failed to convert system time",
                  {logging::Str("label", kLabels[label]),
                   logging::Raw("err", "SystemTimeError(" + std::to_string(-time.tv_sec) + "s)"), logging::Str("path", path)});
    return std::nullopt;
  }
  return TimeSinceEpoch{static_cast<std::uint64_t>(time.tv_sec), static_cast<std::uint32_t>(time.tv_nsec)};
}

std::optional<std::string> ReadLink(const std::string& path, IoFailure& failure) {
  std::vector<char> buffer(256);
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) {
      failure = IoFailure::Os(errno);
      return std::nullopt;
    }
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

std::string TimeText(const std::optional<TimeSinceEpoch>& time) {
  if (!time) return "None";
  return "Some(DurationSince19700101 { seconds: " + std::to_string(time->seconds) + ", nanos: " + std::to_string(time->nanos) + " })";
}

}  // namespace

CaseSensitivity CaseSensitivityOf(const std::string& path) {
  struct statfs info {};
  int error = HasNul(path) ? EINVAL : (::statfs(path.c_str(), &info) == 0 ? 0 : errno);
  if (error != 0) {
    OMBRIX_INFO("ombrix_service::fs::unix",
                std::string("Cannot determine fs type: ") + strerrorname_np(error) + ": " + std::strerror(error));
    return CaseSensitivity::kUnknown;
  }
  switch (static_cast<std::uint32_t>(info.f_type)) {
    case 0x4D44: return CaseSensitivity::kInsensitive;
    case 0xEF53:
    case 0x01021994:
    case 0x58465342:
    case 0x794C7630:
    case 0x9123683E:
    case 0xF2F52010: return CaseSensitivity::kSensitive;
    default: return CaseSensitivity::kUnknown;
  }
}

std::string Stat::DebugForm() const {
  std::string kind_text;
  switch (kind) {
    case Kind::kOther: kind_text = "OTHER"; break;
    case Kind::kDirectory:
      kind_text = std::string("DIRECTORY(") +
                  (case_sensitivity == CaseSensitivity::kSensitive     ? "SENSITIVE"
                   : case_sensitivity == CaseSensitivity::kInsensitive ? "INSENSITIVE"
                                                                       : "UNKNOWN") +
                  ")";
      break;
    case Kind::kRegular: kind_text = "REGULAR { size: " + std::to_string(size) + " }"; break;
    case Kind::kSymlink:
      kind_text = "SYMLINK(" + (link_target ? "Some(" + logging::DebugQuote(*link_target) + ")" : std::string("None")) + ")";
      break;
  }
  return "Stat { file_attributes: " + kind_text + ", permissions: FilePermissions { uid: " + std::to_string(uid) +
         ", gid: " + std::to_string(gid) + ", mask: " + std::to_string(mode) + " }, file_identity: Posix(Inode { dev: " +
         std::to_string(dev) + ", ino: " + std::to_string(ino) + " }), accessed: " + TimeText(accessed) +
         ", created: " + TimeText(created) + ", modified: " + TimeText(modified) + " }";
}

FileTimes FileTimesOf(const struct stat& info, const std::string& path, TimeLogThrottles& throttles) {
  FileTimes times;
  times.accessed = FileTime(info.st_atim, TimeLogThrottles::kAccessed, path, throttles);
  // Linux gives no creation time through stat.
  if (throttles.Allow(TimeLogThrottles::kCreated))
    OMBRIX_DEBUG(kDefinitionTarget, "Failed to unwrap system time",
                 {logging::Str("label", "created"),
                  logging::Raw("err", "Error { kind: Unsupported, message: \"creation time is not available on this platform currently\" }"),
                  logging::Str("path", path)});
  times.modified = FileTime(info.st_mtim, TimeLogThrottles::kModified, path, throttles);
  return times;
}

StatOutcome StatFromMetadata(const struct stat& info, const std::string& path, bool read_link_target,
                             TimeLogThrottles& throttles) {
  Stat stat;
  switch (info.st_mode & S_IFMT) {
    case S_IFLNK:
      stat.kind = Stat::Kind::kSymlink;
      if (read_link_target) {
        IoFailure failure;
        stat.link_target = ReadLink(path, failure);
        if (!stat.link_target) return failure;
      }
      break;
    case S_IFREG:
      stat.kind = Stat::Kind::kRegular;
      stat.size = static_cast<std::uint64_t>(info.st_size);
      break;
    case S_IFDIR:
      stat.kind = Stat::Kind::kDirectory;
      stat.case_sensitivity = CaseSensitivityOf(path);
      break;
    default: break;
  }
  auto times = FileTimesOf(info, path, throttles);
  stat.accessed = times.accessed;
  stat.modified = times.modified;
  stat.uid = info.st_uid;
  stat.gid = info.st_gid;
  stat.mode = info.st_mode;
  stat.dev = info.st_dev;
  stat.ino = info.st_ino;
  return stat;
}

StatOutcome StatPathNow(const std::string& path, SymlinkPolicy policy, TimeLogThrottles& throttles) {
  if (HasNul(path)) return IoFailure::NulInName();
  struct stat info {};
  int rc = policy == SymlinkPolicy::kResolveAndFollow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
  if (rc != 0) return IoFailure::Os(errno);
  return StatFromMetadata(info, path, policy != SymlinkPolicy::kDoNotResolve, throttles);
}

protocol::FileInfo ToFileInfo(const Stat& stat) {
  protocol::FileInfo info;
  auto time = [](const std::optional<TimeSinceEpoch>& t) -> std::optional<protocol::TimeFromEpoch> {
    if (!t) return std::nullopt;
    return protocol::TimeFromEpoch{t->seconds, t->nanos};
  };
  switch (stat.kind) {
    case Stat::Kind::kOther: info.type = 0; break;
    case Stat::Kind::kDirectory:
      info.type = 1;
      if (stat.case_sensitivity == CaseSensitivity::kSensitive) info.case_sensitivity = 0;
      if (stat.case_sensitivity == CaseSensitivity::kInsensitive) info.case_sensitivity = 1;
      break;
    case Stat::Kind::kRegular:
      info.type = 2;
      info.size = stat.size;
      break;
    case Stat::Kind::kSymlink:
      info.type = 3;
      if (stat.link_target)
        info.symlink_path = protocol::Path{logging::LossyUtf8(*stat.link_target)};
      break;
  }
  info.last_modified_time = time(stat.modified);
  info.last_access_time = time(stat.accessed);
  info.creation_time = time(stat.created);
  info.permissions = protocol::FileInfo::PermissionsPosix{protocol::PosixPermissions{stat.uid, stat.gid, stat.mode}};
  info.file_identity = protocol::FileInfo::PosixIdentity{protocol::PosixFileIdentity{stat.dev, stat.ino}};
  return info;
}

}  // namespace ombrix::service::files
