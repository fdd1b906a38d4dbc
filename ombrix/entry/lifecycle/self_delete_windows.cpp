// The self-deletion of the Windows build. A running program's file cannot be deleted by name there:
// its image is mapped, so DeleteFileW is refused. Its data stream can still be renamed to an
// alternate stream of the same file and the file then marked for deletion with POSIX semantics,
// which removes its name at once; the data goes with the last handle, at the process's exit.

#include "ombrix/entry/lifecycle/self_delete.h"

#include "kernel/base/native_text.h"
#include "ombrix/logging/log.h"
#include "ombrix/logging/text_forms.h"
#include "ombrix/windows/win32/windows_headers.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace ombrix::lifecycle {
namespace {

namespace fs = std::filesystem;
using logging::DebugQuote;

constexpr char kTarget[] = "ombrix::os_extension";
// FileDispositionInfoEx: the headers declare it only for a newer target than they can be given.
constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);

int ErrnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EACCES;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    default: return 0;
  }
}

std::string OsText(DWORD code) {
  std::string text = std::system_category().message(static_cast<int>(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return text + " (os error " + std::to_string(code) + ")";
}

IoError Failure(const std::string& step, DWORD code) { return IoError(ErrnoOf(code), step + OsText(code)); }

bool HasDeploymentLayout(const fs::path& directory) {
  const std::string name = quill::util::Utf8OfPath(directory.filename());
  if (!name.starts_with(kDeploymentDirectoryPrefix) || name.size() == sizeof kDeploymentDirectoryPrefix - 1) return false;
  const DWORD attributes = GetFileAttributesW((directory / kExtractionMarker).wstring().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

bool RenameTo(HANDLE file, const std::wstring& name) {
  std::vector<char> rename(sizeof(FILE_RENAME_INFO) + (name.size() + 1) * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(rename.data());
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(info->FileName, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  return SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(rename.size())) != 0;
}

bool MarkForDeletion(HANDLE file) {
  FILE_DISPOSITION_INFO_EX posix{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS};
  if (SetFileInformationByHandle(file, kDispositionInfoEx, &posix, sizeof posix)) return true;
  FILE_DISPOSITION_INFO plain{TRUE};
  return SetFileInformationByHandle(file, FileDispositionInfo, &plain, sizeof plain) != 0;
}

// Renames the file's data stream to an alternate stream, then marks the file for deletion with
// POSIX semantics, both through one handle. When the mark is refused, the stream gets its place
// back, so that a failure leaves the file as it was. 0, or the error that stopped it.
DWORD DeleteMappedFile(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  bool renamed = RenameTo(file, L":ombrix-deleted");
  if (renamed && GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    // A file system without alternate streams took the name for a new file name: the file goes back
    // under its full path, as a bare name may be read against the working directory too.
    RenameTo(file, path);
    renamed = false;
  }
  DWORD error = 0;
  if (!MarkForDeletion(file)) {
    error = GetLastError();
    if (renamed) RenameTo(file, std::wstring(L"::$DATA"));
  }
  CloseHandle(file);
  return error;
}

DWORD DeleteExecutable(const std::wstring& path) {
  if (DeleteFileW(path.c_str())) return 0;
  const DWORD error = GetLastError();
  if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return error;
  return DeleteMappedFile(path);
}

}  // namespace

std::optional<IoError> SelfDelete() {
  std::wstring buffer(32768, L'\0');
  const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (length == 0 || length >= buffer.size()) {
    const DWORD code = length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    return Failure("Failed to retrieve current executable: ", code);
  }
  buffer.resize(length);
  return SelfDeleteExecutable(quill::util::Utf8OfWide(buffer));
}

std::optional<IoError> SelfDeleteExecutable(const std::string& executable) {
  OMBRIX_INFO(kTarget, "Self-deletion", {logging::Str("binary", executable)});
  const std::wstring wide = quill::util::WideOfUtf8(executable);
  if (const DWORD error = DeleteExecutable(wide)) return Failure("Failed to delete " + DebugQuote(executable) + ": ", error);
  const fs::path parent = fs::path(wide).parent_path();
  if (parent.empty()) return std::nullopt;
  const std::string parent_text = quill::util::Utf8OfWide(parent.native());
  if (!HasDeploymentLayout(parent)) {
    OMBRIX_WARN(kTarget, "Leaving the directory of the Ombrix binary in place: it is not an agent deployment directory",
                {logging::Str("directory", parent_text)});
    return std::nullopt;
  }
  std::error_code ec;
  fs::remove_all(parent, ec);  // a link in its place is removed itself, never followed
  if (ec) {
    // The library reports some failures as errno values, others as Windows codes.
    const bool posix = ec.category() == std::generic_category();
    const int number = posix ? ec.value() : ErrnoOf(static_cast<DWORD>(ec.value()));
    const std::string text = posix ? logging::OsErrorText(ec.value()) : OsText(static_cast<DWORD>(ec.value()));
    return IoError(number, "Failed to delete " + DebugQuote(parent_text) + ": " + text);
  }
  return std::nullopt;
}

void SelfDeleteAndReport() {
  if (const auto failure = SelfDelete()) {
    OMBRIX_ERROR("ombrix::grpc_stdio_server", "Failed to remove the Ombrix binary", {logging::Raw("err", failure->DebugForm())});
  }
}

}  // namespace ombrix::lifecycle
