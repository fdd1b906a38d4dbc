#include "ombrix/service/tree/temporary_calls.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace ombrix::service::tree {

std::uint64_t SystemSeed(std::uint64_t fallback) {
  std::uint64_t seed = 0;
  return ::getrandom(&seed, sizeof seed, 0) == sizeof seed ? seed : fallback;
}

std::string DefaultTemporaryDirectory() {
  if (const char* tmpdir = std::getenv("TMPDIR")) return tmpdir;
  return "/tmp";
}

std::string JoinedName(const std::string& directory, const std::string& name) {
  return directory + (directory.ends_with('/') ? "" : "/") + name;
}

std::optional<files::IoFailure> CreateExclusive(const std::string& path, bool directory) {
  int result = directory ? ::mkdir(path.c_str(), 0777) : ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (result < 0) return files::IoFailure::Os(errno);
  if (!directory) ::close(result);
  return std::nullopt;
}

bool NameTaken(const files::IoFailure& cause) { return cause.code == EEXIST || cause.code == EADDRINUSE; }

}  // namespace ombrix::service::tree
