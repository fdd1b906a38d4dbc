#include "ombrix/service/tree/entry_metadata_windows.h"

namespace ombrix::service::tree {

namespace {

std::optional<protocol::TimeFromEpoch> WireTime(const std::optional<windows::UnixTime>& time) {
  if (!time) return std::nullopt;
  return protocol::TimeFromEpoch{static_cast<std::uint64_t>(time->seconds), time->nanos};
}

}  // namespace

std::int32_t FileTypeNumber(windows::WinKind kind) {
  switch (kind) {
    case windows::WinKind::kRegular: return 2;
    case windows::WinKind::kDirectory: return 1;
    case windows::WinKind::kSymlink: return 3;
    case windows::WinKind::kOther: return 0;
  }
  return 0;
}

protocol::EntryMetadata EntryMetadataOf(const windows::WinFileInfo& info) {
  protocol::EntryMetadata metadata;
  metadata.kind = FileTypeNumber(info.kind);
  metadata.permissions =
      protocol::EntryMetadata::WindowsPermissions{{info.file_attributes, windows::AccessRightsOf(info.file_attributes)}};
  metadata.time1 = WireTime(info.last_access_time);
  metadata.time2 = WireTime(info.last_write_time);
  metadata.time3 = WireTime(info.creation_time);
  metadata.value8 = info.size;
  metadata.value9 = info.identity.volume_serial_number;
  metadata.value10 = (std::uint64_t{info.identity.file_index_high} << 32) | info.identity.file_index_low;
  return metadata;
}

}  // namespace ombrix::service::tree
