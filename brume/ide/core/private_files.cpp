/*
 * Creates, checks and restricts files and directories for one user through POSIX calls, and
 * replaces file contents through a temporary sibling. Failures come back as values built from
 * errno, and none means success. The directory check runs type, then owner, then mode, so a path
 * that fails an earlier test keeps its mode.
 */
#include "brume/ide/core/private_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "brume/ide/core/private_files_common.h"

namespace brume::core {

namespace {
// Call it right after the failing call, since a later close or unlink may overwrite errno.
IoResult last_error() { return io_error_from_errno(errno); }
}  // namespace

IoResult create_private_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return last_error();
  return std::nullopt;
}

IoResult check_owned_by_current_user(const std::string& path) {
  const uid_t me = ::geteuid();
  struct stat link_info {};
  if (::lstat(path.c_str(), &link_info) != 0) return last_error();
  // For a plain path both records are the same. For a link, stat replaces the second with the
  // target's, so a dangling link fails here.
  struct stat info = link_info;
  if (S_ISLNK(link_info.st_mode) && ::stat(path.c_str(), &info) != 0) return last_error();
  if (link_info.st_uid != me || info.st_uid != me) {
    return io_error_from_string(IoKind::PermissionDenied, path + " belongs to another user");
  }
  return std::nullopt;
}

IoResult restrict_to_owner(const std::string& path) {
  if (::chmod(path.c_str(), 0700) != 0) return io_error_context(*last_error(), "cannot restrict", path);
  return std::nullopt;
}

IoResult restrict_file_to_owner(const std::string& path) {
  if (::chmod(path.c_str(), 0600) != 0) return last_error();
  return std::nullopt;
}

IoResult secure_existing_directory(const std::string& path) {
  struct stat info {};
  // lstat does not follow links, so a link to a directory fails the next test.
  if (::lstat(path.c_str(), &info) != 0) return io_error_context(*last_error(), "cannot read", path);
  if (!S_ISDIR(info.st_mode)) return io_error_from_string(IoKind::InvalidInput, path + " is not a directory");
  if (auto e = check_owned_by_current_user(path)) return e;
  return restrict_to_owner(path);
}

// Trailing slashes go first: "/srv/app/" gives "/srv" and "app", and "/app" keeps "/" as its
// parent.
std::optional<std::pair<std::string, std::string>> split_parent(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  std::string parent = slash == std::string::npos ? "" : p.substr(0, slash == 0 ? 1 : slash);
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  return std::make_pair(parent, name);
}

std::optional<std::string> system_random_bytes(unsigned char* out, size_t size) {
  size_t got = 0;
  while (got < size) {
    // getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // from what it has.
    const ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error_from_errno(errno).text;
    }
    got += static_cast<size_t>(n);
  }
  return std::nullopt;
}

IoResult write_file_atomically(const std::string& path, std::string_view bytes) {
  auto sibling = temp_sibling(path);
  if (const auto* error = std::get_if<IoError>(&sibling)) return *error;
  const auto& [parent, name] = std::get<TempSibling>(sibling);
  const std::string temp = (parent.empty() ? "" : (parent == "/" ? "/" : parent + "/")) + name;
  // O_EXCL makes the open fail if the name is taken, so no existing file is overwritten.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return io_error_context(*last_error(), "cannot write", path);
  auto fail = [&](IoError e) -> IoResult {
    ::unlink(temp.c_str());
    // The message names the file the caller asked for, not the temporary one.
    return io_error_context(e, "cannot write", path);
  };
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is saved before close can change errno.
      const IoError e = *last_error();
      ::close(fd);
      return fail(e);
    }
    if (n == 0) {
      ::close(fd);
      return fail(io_error_from_string(IoKind::WriteZero, "failed to write whole buffer"));
    }
    written += static_cast<size_t>(n);
  }
  // close can report a delayed write error, so it is checked before the rename puts the new
  // contents in place.
  if (::close(fd) != 0) return fail(*last_error());
  // The sibling shares the target's directory, so rename can replace the target in one step;
  // readers see the old or the new contents.
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(*last_error());
  return std::nullopt;
}

}  // namespace brume::core
