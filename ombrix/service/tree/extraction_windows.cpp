#include "ombrix/service/tree/extraction.h"

// Extraction in the Windows build: libarchive reads the archive through the Windows layer's file
// handle and its disk writer makes the entries below the target, with its guards against absolute
// names, ".." and writing through links; our own check first refuses any name that would leave the
// target under Windows' path rules (either separator, a drive or a stream name).

// Before libarchive's header, which brings <windows.h> without <winsock2.h> ahead of Asio's.
#include "ombrix/service/files/file_info.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "ombrix/logging/text_forms.h"
#include "ombrix/service/files/fs_error.h"
#include "ombrix/service/tree/archive_reading.h"
#include "ombrix/service/files/windows_forms.h"
#include "ombrix/service/tree/error_numbers.h"
#include "ombrix/service/tree/windows_paths.h"
#include "ombrix/windows/tree_calls.h"
#include "ombrix/windows/wide_text.h"
#include "ombrix/windows/windows_path.h"

namespace ombrix::service::tree {

using files::IoFailureOf;

namespace {

using Kind = ExtractOutcome::Kind;
namespace platform = windows::platform;

ExtractOutcome FromFailure(const files::IoFailure& cause) {
  const int number = ErrorNumberOf(cause);
  if (number == ENOENT) return {Kind::kArchiveDoesNotExist, {}};
  if (number == EACCES || number == EPERM) return {Kind::kPermissionDenied, {}};
  return {Kind::kOther, cause.Display()};
}

ExtractOutcome Other(std::string text) { return {Kind::kOther, std::move(text)}; }

// The components of an entry's name, or nothing when it would leave the target: a leading
// separator, "..", or a colon (a drive, or a stream of another file).
std::optional<std::vector<std::u16string>> SafeComponents(const std::u16string& name) {
  if (!name.empty() && (name[0] == u'/' || name[0] == u'\\')) return std::nullopt;
  std::vector<std::u16string> parts;
  std::size_t at = 0;
  while (at <= name.size()) {
    auto next = name.find_first_of(u"/\\", at);
    if (next == std::u16string::npos) next = name.size();
    std::u16string part = name.substr(at, next - at);
    if (part == u".." || part.find(u':') != std::u16string::npos) return std::nullopt;
    if (!part.empty() && part != u".") parts.push_back(std::move(part));
    at = next + 1;
  }
  return parts;
}

std::u16string Below(const std::u16string& target, const std::vector<std::u16string>& parts) {
  std::u16string path = target;
  for (const auto& part : parts) {
    if (!path.empty() && path.back() != u'\\' && path.back() != u'/') path += u'\\';
    path += part;
  }
  return path;
}

struct Source {
  platform::Handle file;
  std::vector<char> buffer = std::vector<char>(64 * 1024);
};

la_ssize_t ReadSource(archive* reader, void* opaque, const void** block) {
  auto* source = static_cast<Source*>(opaque);
  auto read = platform::ReadSome(source->file, source->buffer.data(), source->buffer.size());
  if (auto* failure = std::get_if<windows::WindowsFailure>(&read)) {
    archive_set_error(reader, EIO, "%s", IoFailureOf(*failure).Display().c_str());
    return -1;
  }
  *block = source->buffer.data();
  return static_cast<la_ssize_t>(std::get<std::size_t>(read));
}

struct ArchiveCloser {
  void operator()(archive* handle) const { archive_free(handle); }
};
using Archive = std::unique_ptr<archive, ArchiveCloser>;

// The entries' paths are absolute (the target's final path joined with the checked name), so the
// writer's refusal of absolute names is not asked for; it still refuses ".." and paths through links.
constexpr int kWriteFlags =
    ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_UNLINK | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;

// One entry made below `target`; its failure's text.
std::optional<std::string> WriteEntry(archive* reader, archive* writer, archive_entry* entry, const std::u16string& target) {
  const wchar_t* wide = archive_entry_pathname_w(entry);
  const std::u16string name = wide ? std::u16string(wide, wide + wcslen(wide)) : std::u16string();
  const std::string shown = ServicePath(name);
  auto parts = SafeComponents(name);
  if (!parts) return "Refused archive entry '" + shown + "': it lies outside the target directory";
  if (parts->empty()) return std::nullopt;  // the target itself
  const auto type = archive_entry_filetype(entry);
  if (!archive_entry_hardlink_w(entry) && type != AE_IFDIR && type != AE_IFLNK && type != AE_IFREG)
    return std::nullopt;  // devices, FIFOs and sockets are not made
  if (const wchar_t* link = archive_entry_hardlink_w(entry)) {
    auto link_parts = SafeComponents(std::u16string(link, link + wcslen(link)));
    if (!link_parts || link_parts->empty()) return "Refused archive entry '" + shown + "': its link leaves the target directory";
    const auto linked = Below(target, *link_parts);
    archive_entry_copy_hardlink_w(entry, std::wstring(linked.begin(), linked.end()).c_str());
  }
  const auto path = Below(target, *parts);
  archive_entry_copy_pathname_w(entry, std::wstring(path.begin(), path.end()).c_str());
  archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);  // set-id bits are not restored
  if (archive_write_header(writer, entry) < ARCHIVE_WARN) return ArchiveErrorOf(writer, "cannot write the entry");
  if (type == AE_IFREG && archive_entry_size(entry) > 0) {
    auto write = [writer](const void* block, std::size_t size, std::int64_t offset) -> std::optional<std::string> {
      if (archive_write_data_block(writer, block, size, offset) < ARCHIVE_WARN) return ArchiveErrorOf(writer, "write error");
      return std::nullopt;
    };
    if (auto failure = CopyEntryData(reader, write)) return failure;
  }
  if (archive_write_finish_entry(writer) < ARCHIVE_WARN) return ArchiveErrorOf(writer, "cannot finish the entry");
  return std::nullopt;
}

}  // namespace

ExtractOutcome ExtractArchive(const std::string& archive_path, const std::string& target) {
  if (files::HasNul(archive_path) || files::HasNul(target)) return Other(files::IoFailure::NulInName().Display());
  const auto requested_target = NativePath(target);
  std::error_code made;
  std::filesystem::create_directories(std::filesystem::path(std::wstring(requested_target.begin(), requested_target.end())), made);
  if (made) return FromFailure(IoFailureOf(windows::WindowsFailure::System(static_cast<std::uint32_t>(made.value()))));
  // The target as the final path of the directory: absolute, with links of its own path resolved.
  auto final_target = platform::FinalPath(requested_target);
  if (auto* failure = std::get_if<windows::WindowsFailure>(&final_target)) return FromFailure(IoFailureOf(*failure));
  const auto native_target = windows::StripVerbatimPrefix(std::get<std::u16string>(final_target));
  auto slash = archive_path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? archive_path : archive_path.substr(slash + 1);
  if (name.empty() || !logging::IsValidUtf8(name)) return {Kind::kUnsupportedFormat, {}};
  auto opened = platform::OpenForReading(NativePath(archive_path));
  if (auto* failure = std::get_if<windows::WindowsFailure>(&opened)) return FromFailure(IoFailureOf(*failure));
  Source source{std::get<platform::Handle>(opened)};
  struct Closer {
    platform::Handle file;
    ~Closer() { platform::CloseFile(file); }
  } closer{source.file};
  auto format = ArchiveFormatOf(name);
  if (!format) return {Kind::kUnsupportedFormat, {}};

  Archive reader(archive_read_new());
  SupportArchiveFormat(reader.get(), *format);
  if (archive_read_open(reader.get(), &source, nullptr, ReadSource, nullptr) != ARCHIVE_OK)
    return Other(ArchiveErrorOf(reader.get(), "cannot read the archive"));
  Archive writer(archive_write_disk_new());
  archive_write_disk_set_options(writer.get(), kWriteFlags);
  for (;;) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) return {Kind::kSuccessful, {}};
    if (status < ARCHIVE_WARN) return Other(ArchiveErrorOf(reader.get(), "cannot read the archive"));
    if (auto failure = WriteEntry(reader.get(), writer.get(), entry, native_target)) return Other(*failure);
  }
}

}  // namespace ombrix::service::tree
