#include "daemon/os/files/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace app::daemon::os::files {

int openPrivateFile(const std::filesystem::path& path, PrivateOpen how) {
  const int disposition = how == PrivateOpen::CreateNew          ? O_CREAT | O_EXCL
                          : how == PrivateOpen::CreateOrTruncate ? O_CREAT | O_TRUNC
                                                                 : O_TRUNC;
  return ::open(path.c_str(), O_WRONLY | O_CLOEXEC | disposition, 0600);
}

int createPrivateTemporary(const std::filesystem::path& directory, const std::string& prefix, const std::string& suffix,
                           std::filesystem::path& made) {
  std::string pattern = (directory / (prefix + "XXXXXX" + suffix)).string();
  const int fd = ::mkostemps(pattern.data(), static_cast<int>(suffix.size()), O_CLOEXEC);  // created 0600
  if (fd >= 0) made = pattern;
  return fd;
}

int makePrivateDirectory(const std::filesystem::path& path) { return ::mkdir(path.c_str(), 0700); }

int flushPrivateFile(int fd) { return ::fsync(fd); }

}  // namespace app::daemon::os::files
