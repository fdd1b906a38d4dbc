// Reads a whole file on Windows: only a regular file on disk is read (a directory, a device or a pipe
// at the path gives an error), shared for read, write and delete so that no writer is kept out.
#include <windows.h>

#include "brume/ide/core/file_read.h"

#include "brume/ide/core/platform/windows_errors.h"
#include "brume/ide/core/platform/windows_text.h"

namespace brume::core {

namespace {

FileRead failed(IoError error) {
  FileRead out;
  out.error = std::move(error);
  return out;
}

bool is_missing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

class Handle {
 public:
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { CloseHandle(handle_); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

FileRead read_regular_file(const std::string& path, const FileReadOptions& options) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // a directory opens too, and is refused below
  if (!options.follow_links) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE raw = CreateFileW(windows_backend::widen(path).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags, nullptr);
  if (raw == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    if (is_missing(error)) {
      FileRead out;
      out.missing = true;
      return out;
    }
    return failed(windows_backend::io_error_from_system(error));
  }
  Handle file(raw);
  // A device or a pipe has no file information of its own: only its type is asked.
  const bool on_disk = GetFileType(file.get()) == FILE_TYPE_DISK;
  BY_HANDLE_FILE_INFORMATION info{};
  if (on_disk && !GetFileInformationByHandle(file.get(), &info))
    return failed(windows_backend::io_error_from_system(GetLastError()));
  const bool directory = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  const bool link = info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT;
  const bool regular = on_disk && !directory && !link;
  if (options.check) {
    struct stat st {};
    st.st_mode = directory ? S_IFDIR : regular ? S_IFREG : 0;
    st.st_size = static_cast<decltype(st.st_size)>((uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    if (auto refusal = options.check(st)) return failed(io_error_from_string(IoKind::InvalidInput, std::move(*refusal)));
  }
  if (directory) {  // 336: ERROR_DIRECTORY_NOT_SUPPORTED, missing from the headers
    return failed(io_error_from_string(IoKind::IsADirectory,
                                       windows_backend::io_error_from_system(336).text));
  }
  if (!regular) return failed(io_error_from_string(IoKind::InvalidInput, "it is not a regular file"));
  FileRead out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return failed(windows_backend::io_error_from_system(GetLastError()));
    if (n == 0) break;
    out.bytes.append(buf, n);
  }
  return out;
}

}  // namespace brume::core
