#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/service/files/platform_files.h"

namespace ombrix::service::files::platform {

namespace {

int OpenFlags(const OpenMode& mode) {
  if (!mode.write) return O_RDONLY | O_CLOEXEC;
  int flags = (mode.read_allowed ? O_RDWR : O_WRONLY) | O_CLOEXEC | (mode.append ? O_APPEND : 0);
  switch (mode.policy) {
    case CreationPolicy::kAllowCreate: flags |= O_CREAT | (mode.truncate ? O_TRUNC : 0); break;
    case CreationPolicy::kOnlyCreate: flags |= O_CREAT | O_EXCL; break;
    case CreationPolicy::kOnlyOpenExisting: flags |= mode.truncate ? O_TRUNC : 0; break;
  }
  return flags;
}

}  // namespace

void CloseDescriptor(int fd) { ::close(fd); }

IoFailure InvalidArgument() { return IoFailure::Os(EINVAL); }

std::variant<Fd, IoFailure> OpenPath(const std::string& path, const OpenMode& mode) {
  if (HasNul(path)) return IoFailure::NulInName();
  const int flags = OpenFlags(mode);
  for (;;) {
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd >= 0) return Fd(fd);
    if (errno != EINTR) return IoFailure::Os(errno);
  }
}

std::optional<IoFailure> CreateParents(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  std::string parent = path.substr(0, slash);
  for (std::size_t at = 1; at <= parent.size(); ++at) {
    if (at != parent.size() && parent[at] != '/') continue;
    std::string prefix = parent.substr(0, at);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), 0777) == 0 || errno == EEXIST) continue;
    int error = errno;
    struct stat info {};
    if (::stat(prefix.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    return IoFailure::Os(error);
  }
  struct stat info {};
  if (::stat(parent.c_str(), &info) != 0) return IoFailure::Os(errno);
  if (!S_ISDIR(info.st_mode)) return IoFailure::Os(ENOTDIR);
  return std::nullopt;
}

std::variant<std::size_t, IoFailure> ReadSome(int fd, char* buffer, std::size_t size) {
  ssize_t count = ::read(fd, buffer, size);
  if (count < 0) return IoFailure::Os(errno);
  return static_cast<std::size_t>(count);
}

std::variant<std::size_t, IoFailure> WriteSome(int fd, const char* data, std::size_t size) {
  ssize_t count = ::write(fd, data, size);
  if (count < 0) return IoFailure::Os(errno);
  return static_cast<std::size_t>(count);
}

std::optional<IoFailure> WriteAll(int fd, const char* data, std::size_t size) {
  for (std::size_t at = 0; at < size;) {
    ssize_t n = ::write(fd, data + at, size - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return IoFailure::Os(errno);
    if (n == 0) return IoFailure::Plain("failed to write whole buffer");
    at += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::variant<std::uint64_t, IoFailure> Seek(int fd, std::int64_t offset, Whence whence) {
  static constexpr int kOrigins[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  off_t moved = ::lseek(fd, static_cast<off_t>(offset), kOrigins[static_cast<int>(whence)]);
  if (moved < 0) return IoFailure::Os(errno);
  return static_cast<std::uint64_t>(moved);
}

std::optional<IoFailure> Truncate(int fd, std::uint64_t size) {
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0)
    if (errno != EINTR) return IoFailure::Os(errno);
  return std::nullopt;
}

std::variant<OpenedMetadata, IoFailure> MetadataOf(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return IoFailure::Os(errno);
  OpenedMetadata metadata;
  metadata.directory = S_ISDIR(info.st_mode);
  metadata.regular = S_ISREG(info.st_mode);
  metadata.size = static_cast<std::uint64_t>(info.st_size);
  metadata.identity.dev = info.st_dev;
  metadata.identity.ino = info.st_ino;
  return metadata;
}

std::variant<AutoCloseInfo, IoFailure> AutoCloseIdentity(int fd, const std::string&) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return IoFailure::Os(errno);
  AutoCloseInfo identity;
  identity.dev = info.st_dev;
  identity.ino = info.st_ino;
  return identity;
}

std::optional<FsFailure> CheckReopenedIdentity(const std::string& path, const OpenedMetadata& opened,
                                               const AutoCloseInfo& carried) {
  if (carried.windows_identity) {
    constexpr const char* kText = "Received Windows file identity information for a file on POSIX";
    return FsFailure{FsKind::kOther, kText, path, kText};
  }
  if (carried.dev != opened.identity.dev || carried.ino != opened.identity.ino)
    return Failure(FsKind::kDoesNotExist, path,
                   "The identity of the file being reopened does not match the identity of the file that was autoclosed");
  return std::nullopt;
}

boost::asio::awaitable<StatOutcome> StatOfDescriptor(int fd, std::shared_ptr<const std::string> path,
                                                     std::shared_ptr<TimeLogThrottles> throttles) {
  auto inspect = [fd]() -> std::pair<struct stat, int> {
    std::pair<struct stat, int> result{};
    if (::fstat(fd, &result.first) != 0) result.second = errno;
    return result;
  };
  auto [info, error] = co_await lifecycle::RunBlocking(inspect);
  if (error != 0) co_return StatOutcome(IoFailure::Os(error));
  co_return StatFromMetadata(info, *path, false, *throttles);
}

std::vector<std::string> RootDirectories() { return {"/"}; }

}  // namespace ombrix::service::files::platform
