#include "ombrix/service/tree/entry_metadata.h"

namespace ombrix::service::tree {

namespace {

std::optional<protocol::TimeFromEpoch> WireTime(const std::optional<files::TimeSinceEpoch>& time) {
  if (!time) return std::nullopt;
  return protocol::TimeFromEpoch{time->seconds, time->nanos};
}

}  // namespace

std::int32_t FileTypeNumber(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return 2;
    case S_IFDIR: return 1;
    case S_IFLNK: return 3;
    default: return 0;
  }
}

protocol::EntryMetadata EntryMetadataOf(const struct stat& info, const std::string& path,
                                        files::TimeLogThrottles& throttles) {
  protocol::EntryMetadata metadata;
  metadata.kind = FileTypeNumber(info.st_mode);
  metadata.permissions = protocol::EntryMetadata::PosixPermissions{{info.st_uid, info.st_gid, info.st_mode}};
  auto times = files::FileTimesOf(info, path, throttles);
  metadata.time1 = WireTime(times.accessed);
  metadata.time2 = WireTime(times.modified);
  metadata.value8 = static_cast<std::uint64_t>(info.st_size);
  metadata.value9 = static_cast<std::uint64_t>(info.st_dev);
  metadata.value10 = static_cast<std::uint64_t>(info.st_ino);
  return metadata;
}

}  // namespace ombrix::service::tree
