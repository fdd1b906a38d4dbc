#include "daemon/endpoints/runtime/server/platform/socket_files.h"

#include <winsock2.h>
#include <windows.h>

namespace app::daemon::endpoints::runtime::platform {

std::optional<FileIdentity> fileIdentityOf(const std::filesystem::path& path) {
  // A socket file is a reparse point: it is opened itself, as lstat would read it.
  HANDLE file = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool read = ::GetFileInformationByHandle(file, &info) != 0;
  ::CloseHandle(file);
  if (!read) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

void closeSocketHandle(boost::asio::local::stream_protocol::socket::native_handle_type handle) { ::closesocket(handle); }

}  // namespace app::daemon::endpoints::runtime::platform
