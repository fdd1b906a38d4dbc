// Copying entries, changing attributes, absolute paths and the home directory.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

#include "ombrix/logging/text_forms.h"
#include "ombrix/protocol/codec.h"
#include "ombrix/service/tree/tree_operations.h"
#include "ombrix/system/user_database.h"

namespace ombrix::service::tree {

namespace {

using files::HasNul;

constexpr int kMaxLinkChain = 40;  // the system's own limit on chains of links (ELOOP beyond)

struct Fd {
  int fd = -1;
  explicit Fd(int value) : fd(value) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<std::string> ReadLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) return target.substr(0, static_cast<std::size_t>(n));
    target.resize(target.size() * 2);
  }
}

std::string DirectoryOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Join(const std::string& directory, const std::string& name) {
  return !directory.empty() && directory.back() == '/' ? directory + name : directory + "/" + name;
}

// Whether `inner` is `outer` or lies below it, both canonical.
bool AtOrBelow(const std::string& inner, const std::string& outer) {
  if (!inner.starts_with(outer)) return false;
  return inner.size() == outer.size() || outer == "/" || inner[outer.size()] == '/';
}

std::optional<std::string> Resolved(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// The bytes of the regular file `source` into `target` (created or truncated), in the kernel where
// it can, then the source's permission bits. Anything but a regular file (or a link to one) is
// refused; opening without blocking keeps a named pipe from stalling the copy.
std::optional<files::IoFailure> CopyFile(const std::string& source, const std::string& target) {
  if (HasNul(source) || HasNul(target)) return files::IoFailure::NulInName();
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (in.fd < 0) return files::IoFailure::Os(errno);
  struct stat info {};
  if (::fstat(in.fd, &info) != 0) return files::IoFailure::Os(errno);
  if (!S_ISREG(info.st_mode))
    return files::IoFailure::Plain("the source path is neither a regular file nor a symlink to a regular file");
  Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, info.st_mode & 07777));
  if (out.fd < 0) return files::IoFailure::Os(errno);
  bool in_kernel = true;
  std::vector<char> buffer;
  for (;;) {
    ssize_t n = -1;
    if (in_kernel) {
      n = ::copy_file_range(in.fd, nullptr, out.fd, nullptr, 1 << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        in_kernel = false;
        continue;
      }
    } else {
      if (buffer.empty()) buffer.resize(256 * 1024);
      n = ::read(in.fd, buffer.data(), buffer.size());
      for (ssize_t at = 0; n > 0 && at < n;) {
        ssize_t written = ::write(out.fd, buffer.data() + at, static_cast<std::size_t>(n - at));
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return files::IoFailure::Os(errno);
        at += written;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return files::IoFailure::Os(errno);
    if (n == 0) break;
  }
  if (::fchmod(out.fd, info.st_mode & 07777) != 0) return files::IoFailure::Os(errno);
  return std::nullopt;
}

class Copier {
 public:
  explicit Copier(const CopyOptions& options) : options_(options) {}

  std::optional<CopyFailure> CopyEntry(const std::string& source, const std::string& target, int links_followed = 0) {
    if (auto link = HasNul(source) ? std::nullopt : ReadLink(source)) return CopyLink(source, *link, target, links_followed);
    if (!HasNul(source)) {
      int fd = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) return CopyDirectory(source, fd, target);
    }
    if (auto cause = CopyFile(source, target))
      return Failed(*cause, target,
                    "Could not copy " + logging::LossyUtf8(source) + " to " + logging::LossyUtf8(target));
    return std::nullopt;
  }

 private:
  static CopyFailure Failed(files::IoFailure cause, const std::string& path, std::optional<std::string> message) {
    return CopyFailure{CopyFailure::Kind::kFromCause, std::move(cause), path, std::move(message)};
  }

  std::optional<CopyFailure> CopyLink(const std::string& source, const std::string& content, const std::string& target,
                                      int links_followed) {
    if (options_.follow_links) {
      if (links_followed >= kMaxLinkChain) return Failed(files::IoFailure::Os(ELOOP), source, "Failed to copy a symbolic link");
      auto pointed = content.starts_with('/') ? content : Join(DirectoryOf(source), content);
      return CopyEntry(pointed, target, links_followed + 1);
    }
    if (HasNul(target)) return Failed(files::IoFailure::NulInName(), target, "Failed to copy a symbolic link");
    if (::symlink(content.c_str(), target.c_str()) != 0)
      return Failed(files::IoFailure::Os(errno), target, "Failed to copy a symbolic link");
    return std::nullopt;
  }

  std::optional<CopyFailure> CopyDirectory(const std::string& source, int fd, const std::string& target) {
    struct DirCloser {
      void operator()(DIR* dir) const { ::closedir(dir); }
    };
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
    if (!dir) {
      ::close(fd);
      return Failed(files::IoFailure::Os(errno), source, "Could not read directory entry");
    }
    if (HasNul(target)) return Failed(files::IoFailure::NulInName(), target, "Could not create directory");
    if (::mkdir(target.c_str(), 0777) != 0) return Failed(files::IoFailure::Os(errno), target, "Could not create directory");
    if (!options_.copy_content_recursively) return std::nullopt;
    for (;;) {
      errno = 0;
      dirent* entry = ::readdir(dir.get());
      if (!entry) {
        if (errno != 0) return Failed(files::IoFailure::Os(errno), source, "Could not read directory entry");
        return std::nullopt;
      }
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (auto failure = CopyEntry(Join(source, name), Join(target, name))) return failure;
    }
  }

  const CopyOptions& options_;
};

// The failure that refuses a copy onto its own source or into its own subtree, if any.
std::optional<CopyFailure> SelfCopy(const CopyOptions& options, const struct stat& source, bool target_exists,
                                    const struct stat& target) {
  if (target_exists && source.st_dev == target.st_dev && source.st_ino == target.st_ino)
    return CopyFailure{CopyFailure::Kind::kTargetAlreadyExists, {}, options.target, std::nullopt};
  if (!options.copy_content_recursively) return std::nullopt;
  auto directory = Resolved(options.follow_links ? options.source : options.source + "/.");
  auto target_parent = Resolved(DirectoryOf(options.target));
  if (!directory || !target_parent) return std::nullopt;
  if (AtOrBelow(*target_parent, *directory))
    return CopyFailure{CopyFailure::Kind::kFromCause, files::IoFailure::Plain("the target lies inside the source directory"),
                       options.target, std::nullopt};
  return std::nullopt;
}

std::optional<files::IoFailure> TimeOf(const std::optional<protocol::DurationSince19700101>& requested,
                                       const struct timespec& current, const char* which, struct timespec& time) {
  if (!requested) {
    time = current;
    return std::nullopt;
  }
  std::uint64_t carried = requested->nanos / 1'000'000'000u;
  if (requested->seconds > static_cast<std::uint64_t>(LLONG_MAX) ||
      carried > static_cast<std::uint64_t>(LLONG_MAX) - requested->seconds)
    return files::IoFailure::Plain(std::string("Too large timestamp for ") + which +
                                   " time: " + protocol::TextOf(*requested));
  time.tv_sec = static_cast<time_t>(requested->seconds + carried);
  time.tv_nsec = static_cast<long>(requested->nanos % 1'000'000'000u);
  return std::nullopt;
}

}  // namespace

std::optional<CopyFailure> Copy(const CopyOptions& options) {
  struct stat source {}, target {};
  if (HasNul(options.source) || ::lstat(options.source.c_str(), &source) != 0)
    return CopyFailure{CopyFailure::Kind::kSourceDoesNotExist, {}, options.source, std::nullopt};
  bool target_exists = !HasNul(options.target) && ::lstat(options.target.c_str(), &target) == 0;
  if (target_exists && !options.replace_existing)
    return CopyFailure{CopyFailure::Kind::kTargetAlreadyExists, {}, options.target, std::nullopt};
  if (auto refusal = SelfCopy(options, source, target_exists, target)) return refusal;
  if (target_exists && ::unlink(options.target.c_str()) != 0 && ::rmdir(options.target.c_str()) != 0)
    return CopyFailure{CopyFailure::Kind::kFromCause, files::IoFailure::Os(errno), options.target, std::nullopt};
  return Copier(options).CopyEntry(options.source, options.target);
}

std::optional<IoFailure> ChangeAttributes(const std::string& path, const AttributeChange& change) {
  const auto& update = change.update;
  bool times = update.new_access_time || update.new_modification_time;
  if (!update.new_permissions && !times) return std::nullopt;
  if (HasNul(path)) return IoFailure::NulInName();
  if (update.new_permissions) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return IoFailure::Os(errno);
    if (::chmod(path.c_str(), update.new_permissions->mask) != 0) return IoFailure::Os(errno);
  }
  if (!times) return std::nullopt;
  // Not blocking: a named pipe without a writer must not hold the call.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.fd < 0) return IoFailure::Os(errno);
  struct stat info {};
  if (::fstat(fd.fd, &info) != 0) return IoFailure::Os(errno);
  struct timespec both[2] {};
  if (auto failure = TimeOf(update.new_access_time, info.st_atim, "access", both[0])) return failure;
  if (auto failure = TimeOf(update.new_modification_time, info.st_mtim, "modification", both[1])) return failure;
  if (::futimens(fd.fd, both) != 0) return IoFailure::Os(errno);
  return std::nullopt;
}

Outcome<std::string> AbsolutePath(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return IoFailure::Os(errno);
  std::string directory = cwd.get();
  if (path.empty()) return directory;
  return Join(directory, path);
}

std::optional<std::string> UserHome() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  // The passwd file itself: the static agent does not load the host's name-service modules.
  auto entry = system::LookUpUser(::getuid());
  if (!entry || entry->home.empty()) return std::nullopt;
  return entry->home;
}

}  // namespace ombrix::service::tree
