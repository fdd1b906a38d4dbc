#include "applib/json/platform/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "applib/json/platform/io_failure.h"

namespace app::libraries::ex::serialization::json::platform {
namespace fs = std::filesystem;
namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void writeAll(int fd, const std::string& data, const fs::path& path) {
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwIo("Cannot write", path, lastError());
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void writeDurably(const fs::path& path, const std::string& data) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) throwIo("Cannot open", path, lastError());
  writeAll(fd.get(), data, path);
  if (::fsync(fd.get()) != 0) throwIo("Cannot flush", path, lastError());
  if (::close(fd.release()) != 0) throwIo("Cannot close", path, lastError());
}

void syncDirectory(const fs::path& directory) {
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace app::libraries::ex::serialization::json::platform
