#include "applib/json/platform/durable_file.h"

#include <windows.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "applib/json/platform/io_failure.h"

namespace app::libraries::ex::serialization::json::platform {
namespace fs = std::filesystem;
namespace {

std::error_code lastError() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  FileHandle(const FileHandle&) = delete;
  ~FileHandle() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle_;
};

void writeAll(HANDLE file, const std::string& data, const fs::path& path) {
  for (size_t done = 0; done < data.size();) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, data.data() + done, chunk, &written, nullptr)) throwIo("Cannot write", path, lastError());
    done += written;
  }
}

}  // namespace

void writeDurably(const fs::path& path, const std::string& data) {
  FileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) throwIo("Cannot open", path, lastError());
  writeAll(file.get(), data, path);
  if (!::FlushFileBuffers(file.get())) throwIo("Cannot flush", path, lastError());
  if (!::CloseHandle(file.release())) throwIo("Cannot close", path, lastError());
}

// A rename on NTFS is journalled with the directory: nothing to sync.
void syncDirectory(const fs::path&) {}

}  // namespace app::libraries::ex::serialization::json::platform
