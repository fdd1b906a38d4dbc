#include "brume/ide/core/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace brume::core {

namespace {

struct Descriptor {
  int fd;
  ~Descriptor() { ::close(fd); }
};

FileRead failed(IoError error) {
  FileRead out;
  out.error = std::move(error);
  return out;
}

}  // namespace

FileRead read_regular_file(const std::string& path, const FileReadOptions& options) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!options.follow_links) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    if (errno == ENOENT) {
      FileRead out;
      out.missing = true;
      return out;
    }
    return failed(io_error_from_errno(errno));
  }
  Descriptor owner{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(io_error_from_errno(errno));
  if (options.check) {
    if (auto refusal = options.check(st)) return failed(io_error_from_string(IoKind::InvalidInput, std::move(*refusal)));
  }
  if (S_ISDIR(st.st_mode)) return failed(io_error_from_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return failed(io_error_from_string(IoKind::InvalidInput, "it is not a regular file"));
  FileRead out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(io_error_from_errno(errno));
    if (n == 0) break;
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace brume::core
