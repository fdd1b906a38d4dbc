#include "applib/json/json_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <system_error>

namespace app::libraries::ex::serialization::json {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void throwIo(const std::string& what, const fs::path& path, std::error_code code) {
  auto cause = std::make_exception_ptr(fs::filesystem_error(what, path, code));
  throw IoException(what + " '" + path.string() + "': " + code.message(), cause);
}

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

// Makes the rename itself durable; a directory that cannot be synced is not a failure of the write.
void syncDirectory(const fs::path& directory) {
  FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

fs::path temporarySibling(const fs::path& target) {
  return target.parent_path() / (target.filename().string() + ".tmp");
}

void writeJsonSafely(const fs::path& target, const std::function<void(std::ostream&)>& encode) {
  const fs::path parent = target.parent_path();
  if (parent.empty()) {
    throw quill::util::IllegalArgumentException("Path '" + target.string() + "' has no parent directory");
  }
  const fs::path temporary = temporarySibling(target);
  std::error_code code;
  fs::create_directories(parent, code);
  if (code) throwIo("Cannot create directory", parent, code);

  std::ostringstream text;
  encode(text);

  FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) throwIo("Cannot open", temporary, lastError());
  writeAll(fd.get(), text.str(), temporary);
  if (::fsync(fd.get()) != 0) throwIo("Cannot flush", temporary, lastError());
  if (::close(fd.release()) != 0) throwIo("Cannot close", temporary, lastError());

  // rename(2) replaces the target atomically. A failed attempt is tried once more; the target is
  // never deleted first, so a failure leaves the old content in place and the new one in `temporary`.
  fs::rename(temporary, target, code);
  if (code) {
    code.clear();
    fs::rename(temporary, target, code);
    if (code) throwIo("Cannot move " + temporary.string() + " to", target, code);
  }
  syncDirectory(parent);
}

fs::path atomicMoveTo(const fs::path& source, const fs::path& target) {
  std::error_code first;
  fs::rename(source, target, first);
  if (!first) return target;
  // Across file systems: copy over the target, then remove the source.
  std::error_code second;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, second);
  if (!second) fs::remove(source, second);
  if (!second) return target;
  throw AtomicMoveException("Cannot move '" + source.string() + "' to '" + target.string() + "': " + first.message(),
                            std::make_exception_ptr(fs::filesystem_error("Cannot move", source, target, first)),
                            std::make_exception_ptr(fs::filesystem_error("Cannot copy", source, target, second)));
}

fs::path PathSerializer::decode(const nlohmann::json& value) {
  if (!value.is_string()) {
    throw quill::util::IllegalArgumentException("Expected a path string, got " + value.dump());
  }
  const auto& text = value.get_ref<const std::string&>();
  if (text.find('\0') != std::string::npos) {
    throw quill::util::IllegalArgumentException("Invalid path: contains a null character");
  }
  return fs::path(text);
}

}  // namespace app::libraries::ex::serialization::json
