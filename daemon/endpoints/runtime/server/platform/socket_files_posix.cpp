#include "daemon/endpoints/runtime/server/platform/socket_files.h"

#include <sys/stat.h>
#include <unistd.h>

namespace app::daemon::endpoints::runtime::platform {

std::optional<FileIdentity> fileIdentityOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

void closeSocketHandle(boost::asio::local::stream_protocol::socket::native_handle_type handle) { ::close(handle); }

}  // namespace app::daemon::endpoints::runtime::platform
