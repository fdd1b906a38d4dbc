/*
 * Finds the directory that holds session sockets and lock files, makes it private to the user, and
 * opens, lists and locks what is in it. Callers start with ensure_session_dir, which resolves,
 * creates and checks the directory, or with existing_session_dir, which creates nothing. Locking
 * takes two steps: open_session_lock gives a LockFile that owns a descriptor, and try_lock_file
 * then tries for the lock on it. Text that record_lock_reason leaves in the lock file can be read
 * by others without the lock.
 */
#include "brume/session/session_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "kernel/base/utf8.h"

namespace brume::session {
namespace {

CommandError session_dir_error(std::string message, uint8_t cls = 0) {
  return {std::move(message), "session_dir", cls};
}

// Lexically absolute form, "." and ".." resolved, against the current directory.
Result<std::string, IoError> absolute_path(const std::string& path) {
  if (path.empty()) return IoError{IoKind::InvalidInput, "cannot make an empty path absolute"};
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return errno_error(ec.value());
  // "/run/a/../b/" becomes "/run/b/" and then loses its last slash; the root "/" keeps its own.
  std::string out = absolute.lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::string join_path(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}
std::string session_socket_path(const std::string& dir, const std::string& id) { return join_path(dir, id + ".sock"); }
std::string session_lock_path(const std::string& dir, const std::string& id) { return join_path(dir, id + ".lock"); }
std::string session_bind_path(const std::string& dir, const std::string& id) { return join_path(dir, id + ".bind"); }

// Tests the directory with a sample id before any real one exists. The slash, the 12 characters of
// kProbeId and ".sock" take 18 bytes, so a directory path may have up to 89.
bool socket_path_fits(const std::string& dir) {
  std::string probe = session_socket_path(dir, kProbeId);
  return quill::util::IsValidUtf8(probe) && probe.size() <= kSocketPathMax;
}

// A runtime directory that is unset, relative or too long for a socket path is passed over without
// an error. User 1000 then gets /tmp/brume-session-1000.
CommandResult<std::string> default_session_dir_from(const char* runtime_dir, unsigned uid) {
  if (runtime_dir && runtime_dir[0] == '/') {
    std::string dir = join_path(runtime_dir, "brume-session");
    if (socket_path_fits(dir)) return dir;
  }
  return "/tmp/brume-session-" + std::to_string(uid);
}

CommandResult<std::string> resolve_session_dir(const std::optional<std::string>& option) {
  std::string dir;
  if (option) {
    auto absolute = absolute_path(*option);
    if (!absolute) return session_dir_error("cannot resolve " + *option + ": " + absolute.error().text);
    dir = absolute.value();
  } else {
    auto fallback = default_session_dir_from(std::getenv("XDG_RUNTIME_DIR"), getuid());
    if (!fallback) return fallback.error();
    dir = fallback.value();
  }
  if (!socket_path_fits(dir)) {
    std::string probe = session_socket_path(dir, kProbeId);
    // A path that is not valid UTF-8 fails whatever its length, and the message then shows the
    // largest 64-bit number in place of a size.
    std::string n = quill::util::IsValidUtf8(probe) ? std::to_string(probe.size()) : "18446744073709551615";
    return session_dir_error("the socket path " + probe + " has " + n + " bytes, and a socket path has at most 107");
  }
  return dir;
}

// Missing parents get the usual mode; only the last directory is made with 0700. One that exists
// already counts as success with whatever mode it has, which check_private_directory settles
// later.
IoStatus create_private_directory(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return io_error_context("cannot create", parent.string(), errno_error(ec.value()));
  }
  if (mkdir(path.c_str(), 0700) == 0) return Done{};
  // Saved at once, because the stat below may overwrite errno.
  int err = errno;
  struct stat st {};
  if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Done{};
  return io_error_context("cannot create", path, errno_error(err));
}

namespace {

IoResult<int> open_directory_itself(const std::string& path) {
  // O_NOFOLLOW makes a link in the last place fail with ELOOP, and O_NONBLOCK keeps the open from
  // waiting on a named pipe. The caller must close the descriptor.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return IoError{IoKind::InvalidInput, path + " is not a directory"};
    return io_error_context("cannot read", path, errno_error(err));
  }
  return fd;
}

IoStatus check_owner_fd(int fd, const std::string& path) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return io_error_context("cannot read", path, errno_error(errno));
  if (st.st_uid != geteuid()) return IoError{IoKind::PermissionDenied, path + " belongs to another user"};
  return Done{};
}

}  // namespace

// lstat looks at the entry itself, so for a link it is the link's owner that counts.
IoStatus check_owned_by_current_user(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return io_error_context("cannot read", path, errno_error(errno));
  if (st.st_uid != geteuid()) return IoError{IoKind::PermissionDenied, path + " belongs to another user"};
  return Done{};
}

IoStatus restrict_to_owner(const std::string& path) {
  auto fd = open_directory_itself(path);
  if (!fd) return fd.error();
  IoStatus status = Done{};
  if (fchmod(fd.value(), 0700) != 0) status = io_error_context("cannot restrict", path, errno_error(errno));
  ::close(fd.value());
  return status;
}

// Every test and the mode change go through one descriptor, so they concern the same object even
// if the path is renamed meanwhile. The order matters: the mode is set only once type and owner
// have passed. A directory with a wider mode is narrowed to 0700, not refused.
IoStatus check_private_directory(const std::string& path) {
  auto fd = open_directory_itself(path);
  if (!fd) return fd.error();
  struct stat st {};
  IoStatus status = Done{};
  if (fstat(fd.value(), &st) != 0) {
    status = io_error_context("cannot read", path, errno_error(errno));
  } else if (!S_ISDIR(st.st_mode)) {
    status = IoError{IoKind::InvalidInput, path + " is not a directory"};
  } else if (auto owner = check_owner_fd(fd.value(), path); !owner) {
    status = owner.error();
  } else if (fchmod(fd.value(), 0700) != 0) {
    status = io_error_context("cannot restrict", path, errno_error(errno));
  }
  ::close(fd.value());
  return status;
}

IoStatus make_private_directory(const std::string& path) {
  if (auto created = create_private_directory(path); !created) return created;
  // Asked by path before the directory is opened: another user's 0700 directory could not be
  // opened, and the error would then speak of reading and not of the owner.
  if (auto owned = check_owned_by_current_user(path); !owned) return owned;
  return check_private_directory(path);
}

CommandResult<std::string> ensure_session_dir(const std::optional<std::string>& option) {
  auto dir = resolve_session_dir(option);
  if (!dir) return dir;
  if (auto made = make_private_directory(dir.value()); !made) return session_dir_error(made.error().text);
  return dir;
}

CommandResult<std::optional<std::string>> existing_session_dir(const std::optional<std::string>& option) {
  auto dir = resolve_session_dir(option);
  if (!dir) return dir.error();
  struct stat st {};
  // Only a missing entry gives none. Any other lstat failure goes on to check_private_directory,
  // which reports it.
  if (lstat(dir->c_str(), &st) != 0 && errno == ENOENT) return std::optional<std::string>();
  if (auto checked = check_private_directory(dir.value()); !checked) return session_dir_error(checked.error().text);
  return std::optional<std::string>(dir.value());
}

IoResult<std::vector<std::string>> list_session_ids(const std::string& dir) {
  DIR* handle = opendir(dir.c_str());
  if (!handle) return io_error_context("cannot read", dir, errno_error(errno));
  std::vector<std::string> ids;
  // readdir returns null both at the end and on failure, and only errno tells the two apart. It is
  // saved below before closedir can change it.
  errno = 0;
  while (dirent* entry = readdir(handle)) {
    std::string name = entry->d_name;
    constexpr std::string_view suffix = ".sock";
    // The name must be longer than the suffix, so a bare ".sock" is left out, and so is a stem
    // that does not parse as a session id.
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      std::string stem = name.substr(0, name.size() - suffix.size());
      if (parse_session_id(stem)) ids.push_back(stem);
    }
  }
  int err = errno;
  closedir(handle);
  if (err != 0) return io_error_context("cannot read", dir, errno_error(err));
  // readdir promises no order, so sorting gives callers a steady one.
  std::sort(ids.begin(), ids.end());
  return ids;
}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, which gives up its lock; release then leaves
    // other empty, so that its destructor closes nothing.
    close();
    fd_ = other.release();
  }
  return *this;
}
LockFile::~LockFile() { close(); }
void LockFile::close() {
  if (fd_ >= 0) ::close(fd_);
  // -1 marks an empty LockFile, which makes a second close do nothing.
  fd_ = -1;
}

IoResult<LockFile> open_session_lock_file(const std::string& dir, const std::string& id) {
  std::string path = session_lock_path(dir, id);
  // Opens or creates the file but takes no lock. Without O_TRUNC, a reason recorded earlier stays
  // readable. Write access is needed for the F_WRLCK in try_lock_file.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno_error(errno);
  return LockFile(fd);
}

CommandError lock_error(const std::string& dir, const std::string& id, const IoError& error) {
  return {"cannot lock " + session_lock_path(dir, id) + ": " + error.text, "lock", 0};
}

CommandResult<LockFile> open_session_lock(const std::string& dir, const std::string& id) {
  auto file = open_session_lock_file(dir, id);
  if (!file) return lock_error(dir, id, file.error());
  return std::move(file.value());
}

// An open-file-description lock: it belongs to this open file, not to the process, so closing
// another descriptor of the same file does not free it.
IoResult<LockAttempt> try_lock_file(const LockFile& file) {
  // The braces also zero l_pid, which the F_OFD commands require. One byte at offset 0 is locked,
  // and this works on an empty file too.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  if (fcntl(file.fd(), F_OFD_SETLK, &lock) == 0) return LockAttempt::Taken;
  // F_OFD_SETLK does not wait, so a lock held through another open file comes back at once as one
  // of these two errors.
  if (errno == EAGAIN || errno == EACCES) return LockAttempt::HeldElsewhere;
  return errno_error(errno);
}

// Reads without taking the lock. A file that cannot be opened gives an empty string, and a failed
// read drops what came before it.
std::string read_lock_reason(const std::string& dir, const std::string& id) {
  int fd = open(session_lock_path(dir, id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return "";
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) { text.clear(); break; }
    if (n == 0) break;
    text.append(buffer, size_t(n));
    // Bounds the memory used: reading stops after the chunk that passes 65536 bytes.
    if (text.size() > 65536) break;
  }
  ::close(fd);
  return recorded_reason(text, quill::util::IsValidUtf8(text));
}

IoStatus truncate_lock_file(const LockFile& file) {
  if (ftruncate(file.fd(), 0) != 0) return errno_error(errno);
  return Done{};
}

// Recording is best effort: a failure is not reported and may leave the file empty or with only
// the start of the text.
void record_lock_reason(const LockFile& file, const std::string& text) {
  if (!truncate_lock_file(file)) return;
  size_t done = 0;
  while (done < text.size()) {
    // pwrite may take fewer bytes than asked. If 60 of 100 are written, the next turn writes the
    // other 40 at offset 60.
    ssize_t n = pwrite(file.fd(), text.data() + done, text.size() - done, off_t(done));
    if (n <= 0) return;
    done += size_t(n);
  }
}

}  // namespace brume::session
