#include "ombrix/logging/text_forms.h"
#include "ombrix/service/files/file_info.h"
#include "ombrix/service/files/windows_forms.h"
#include "ombrix/windows/file_info_form.h"
#include "ombrix/windows/platform.h"
#include "ombrix/windows/wide_text.h"

namespace ombrix::service::files {

namespace {

std::optional<TimeSinceEpoch> TimeOf(const std::optional<windows::UnixTime>& time) {
  if (!time) return std::nullopt;
  return TimeSinceEpoch{static_cast<std::uint64_t>(time->seconds), time->nanos};
}

std::string TimeText(const std::optional<TimeSinceEpoch>& time) {
  if (!time) return "None";
  return "Some(DurationSince19700101 { seconds: " + std::to_string(time->seconds) + ", nanos: " + std::to_string(time->nanos) + " })";
}

}  // namespace

IoFailure IoFailureOf(const windows::WindowsFailure& failure) {
  if (!failure.hresult) return IoFailure::Plain(failure.text);
  return IoFailure::Os(static_cast<int>(windows::Win32CodeOf(*failure.hresult)));
}

Stat StatOf(windows::WinFileInfo info) {
  Stat stat;
  switch (info.kind) {
    case windows::WinKind::kOther: stat.kind = Stat::Kind::kOther; break;
    case windows::WinKind::kDirectory: stat.kind = Stat::Kind::kDirectory; break;
    case windows::WinKind::kRegular:
      stat.kind = Stat::Kind::kRegular;
      stat.size = info.size;
      break;
    case windows::WinKind::kSymlink:
      stat.kind = Stat::Kind::kSymlink;
      if (info.link_target) stat.link_target = windows::LossyUtf8Of(*info.link_target);
      break;
  }
  stat.accessed = TimeOf(info.last_access_time);
  stat.created = TimeOf(info.creation_time);
  stat.modified = TimeOf(info.last_write_time);
  stat.windows = std::move(info);
  return stat;
}

// Windows tells no case sensitivity of a directory.
CaseSensitivity CaseSensitivityOf(const std::string&) { return CaseSensitivity::kUnknown; }

std::string Stat::DebugForm() const {
  std::string kind_text;
  switch (kind) {
    case Kind::kOther: kind_text = "OTHER"; break;
    case Kind::kDirectory: kind_text = "DIRECTORY(UNKNOWN)"; break;
    case Kind::kRegular: kind_text = "REGULAR { size: " + std::to_string(size) + " }"; break;
    case Kind::kSymlink:
      kind_text = "SYMLINK(" + (link_target ? "Some(" + logging::DebugQuote(*link_target) + ")" : std::string("None")) + ")";
      break;
  }
  const auto& id = windows.identity;
  return "Stat { file_attributes: " + kind_text + ", permissions: WindowsPermissions { file_attributes: " +
         std::to_string(windows.file_attributes) + ", access_rights: " +
         std::to_string(windows::AccessRightsOf(windows.file_attributes)) +
         " }, file_identity: Windows(WindowsFileId { volume_serial_number: " + std::to_string(id.volume_serial_number) +
         ", file_index_high: " + std::to_string(id.file_index_high) + ", file_index_low: " + std::to_string(id.file_index_low) +
         " }), accessed: " + TimeText(accessed) + ", created: " + TimeText(created) + ", modified: " + TimeText(modified) + " }";
}

StatOutcome StatPathNow(const std::string& path, SymlinkPolicy policy, TimeLogThrottles&) {
  if (HasNul(path)) return IoFailure::NulInName();
  auto read = windows::platform::ReadFileInfo(windows::Utf16Of(path), static_cast<std::int32_t>(policy));
  if (auto* failure = std::get_if<windows::WindowsFailure>(&read)) return IoFailureOf(*failure);
  return StatOf(std::get<windows::WinFileInfo>(std::move(read)));
}

protocol::FileInfo ToFileInfo(const Stat& stat) { return windows::FileInfoOf(stat.windows); }

}  // namespace ombrix::service::files
