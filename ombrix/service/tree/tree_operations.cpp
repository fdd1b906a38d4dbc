#include "ombrix/service/tree/tree_operations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace ombrix::service::tree {

namespace {

using files::HasNul;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The parent directory and the last name of `path` ("." for a name without a slash).
std::pair<std::string, std::string> SplitParent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.find_last_of('/');
  if (slash == std::string::npos) return {".", trimmed};
  return {slash == 0 ? "/" : trimmed.substr(0, slash), trimmed.substr(slash + 1)};
}

// Removes everything below the directory `fd` (owned), never following a link.
int RemoveContents(int fd) {
  Dir dir(::fdopendir(fd));
  if (!dir) {
    int error = errno;
    ::close(fd);
    return error;
  }
  int dir_fd = ::dirfd(dir.get());
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) return errno;
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return errno;
    }
    if (S_ISDIR(info.st_mode)) {
      int child = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (errno == ENOENT) continue;
        if (errno != ELOOP && errno != ENOTDIR) return errno;
        // Swapped for a link or a file since the inspection: removed as that, not followed.
        if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
        continue;
      }
      if (int error = RemoveContents(child)) return error;
      if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
    } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return errno;
    }
  }
}

}  // namespace

Outcome<Listing> ListNames(const std::string& path) {
  if (HasNul(path)) return IoFailure::NulInName();
  Dir dir(::opendir(path.c_str()));
  if (!dir) return IoFailure::Os(errno);
  Listing listing;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) listing.partial = IoFailure::Os(errno);
      return listing;
    }
    std::string name = entry->d_name;
    if (name != "." && name != "..") listing.names.push_back(std::move(name));
  }
}

Outcome<std::string> Canonical(const std::string& path) {
  if (HasNul(path)) return IoFailure::NulInName();
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return IoFailure::Os(errno);
  return std::string(resolved.get());
}

std::variant<bool, std::pair<int, IoFailure>> SameFile(const std::string& first, const std::string& second) {
  struct stat a {}, b {};
  if (HasNul(first)) return std::pair{1, IoFailure::NulInName()};
  if (::stat(first.c_str(), &a) != 0) return std::pair{1, IoFailure::Os(errno)};
  if (HasNul(second)) return std::pair{2, IoFailure::NulInName()};
  if (::stat(second.c_str(), &b) != 0) return std::pair{2, IoFailure::Os(errno)};
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

const char* SameFileFailureMessage(int which) {
  return which == 1 ? "Failed to resolve data for the first path" : "Failed to resolve data for the second path";
}

Outcome<StoreSpace> StoreSpaceOf(const std::string& path) {
  if (HasNul(path)) return IoFailure::Os(EINVAL);
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return IoFailure::Os(errno);
  return StoreSpace{static_cast<std::uint64_t>(info.f_blocks) * info.f_bsize,
                    static_cast<std::uint64_t>(info.f_bavail) * info.f_bsize};
}

std::optional<IoFailure> MakeDirectory(const std::string& path) {
  if (HasNul(path)) return IoFailure::NulInName();
  if (::mkdir(path.c_str(), 0777) != 0) return IoFailure::Os(errno);
  return std::nullopt;
}

std::optional<IoFailure> MakeSymlink(const std::string& target, const std::string& link) {
  if (HasNul(target) || HasNul(link)) return IoFailure::NulInName();
  if (::symlink(target.c_str(), link.c_str()) != 0) return IoFailure::Os(errno);
  return std::nullopt;
}

std::optional<RemoveFailure> Remove(const std::string& path, bool recursive) {
  constexpr const char* kDetection = "Error during detecion of file type";
  if (HasNul(path)) return RemoveFailure{IoFailure::NulInName(), kDetection};
  auto [parent_path, name] = SplitParent(path);
  // O_PATH: removing a name needs write and search on its directory, not read.
  int parent = ::open(parent_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return RemoveFailure{IoFailure::Os(errno), kDetection};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{parent};
  struct stat info {};
  if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return RemoveFailure{IoFailure::Os(errno), kDetection};
  if (!S_ISDIR(info.st_mode)) {
    if (::unlinkat(parent, name.c_str(), 0) != 0)
      return RemoveFailure{IoFailure::Os(errno), S_ISLNK(info.st_mode) ? "Failed to delete a symlink" : "Failed to delete a file"};
    return std::nullopt;
  }
  constexpr const char* kDirectory = "Failed to delete a directory";
  if (recursive) {
    int dir = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return RemoveFailure{IoFailure::Os(errno), kDirectory};
    if (int error = RemoveContents(dir)) return RemoveFailure{IoFailure::Os(error), kDirectory};
  }
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return RemoveFailure{IoFailure::Os(errno), kDirectory};
  return std::nullopt;
}

std::optional<MoveFailure> Move(const std::string& source, const std::string& target, ReplacePolicy policy,
                                bool follow_links) {
  if (HasNul(source) || HasNul(target)) return MoveFailure{IoFailure::NulInName(), false, source, std::nullopt};
  struct stat info {};
  if (::stat(target.c_str(), &info) == 0) {
    bool directory = S_ISDIR(info.st_mode);
    if (policy == ReplacePolicy::kDoNotReplace) return MoveFailure{{}, true, target, "Already exists"};
    if (policy == ReplacePolicy::kDoNotReplaceDirectories && directory)
      return MoveFailure{{}, true, target, "Is a directory"};
    // The source is confirmed before the target goes, so a failed move removes nothing.
    struct stat source_info {};
    if (::lstat(source.c_str(), &source_info) != 0) return MoveFailure{IoFailure::Os(errno), false, source, std::nullopt};
    if (policy == ReplacePolicy::kReplaceEverything && directory && ::rmdir(target.c_str()) != 0)
      return MoveFailure{IoFailure::Os(errno), false, target, "Failed to remove the directory"};
  }
  struct stat source_info {};
  if (follow_links && ::lstat(source.c_str(), &source_info) != 0)
    return MoveFailure{IoFailure::Os(errno), false, source, std::nullopt};
  if (::rename(source.c_str(), target.c_str()) != 0) return MoveFailure{IoFailure::Os(errno), false, source, std::nullopt};
  return std::nullopt;
}

}  // namespace ombrix::service::tree
