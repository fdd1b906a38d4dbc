#include "ombrix/windows/file_info_form.h"

#include "ombrix/windows/wide_text.h"

namespace ombrix::windows {

namespace {

std::optional<protocol::TimeFromEpoch> TimeOf(const std::optional<UnixTime>& time) {
  if (!time) return std::nullopt;
  return protocol::TimeFromEpoch{static_cast<std::uint64_t>(time->seconds), time->nanos};
}

}  // namespace

protocol::FileInfo FileInfoOf(const WinFileInfo& info) {
  protocol::FileInfo out;
  switch (info.kind) {
    case WinKind::kOther: out.type = 0; break;
    case WinKind::kDirectory: out.type = 1; break;
    case WinKind::kRegular: out.type = 2; break;
    case WinKind::kSymlink: out.type = 3; break;
  }
  out.size = info.kind == WinKind::kRegular ? info.size : 0;
  // A target that is not valid Unicode travels as the empty text.
  if (info.kind == WinKind::kSymlink && info.link_target)
    out.symlink_path = protocol::Path{StrictUtf8Of(*info.link_target).value_or("")};
  out.last_modified_time = TimeOf(info.last_write_time);
  out.last_access_time = TimeOf(info.last_access_time);
  out.creation_time = TimeOf(info.creation_time);
  out.permissions = protocol::FileInfo::PermissionsWindows{{info.file_attributes, AccessRightsOf(info.file_attributes)}};
  out.file_identity = protocol::FileInfo::WindowsIdentity{
      {info.identity.volume_serial_number, info.identity.file_index_high, info.identity.file_index_low}};
  return out;
}

}  // namespace ombrix::windows
