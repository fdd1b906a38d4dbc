/*
 * Asks the POSIX system for entry status, directory listings and file bytes, and turns the errno
 * of a failed call into text for the caller. StatusOf and the fstat of an opened file fill the
 * same Status, so an identity taken by path compares directly with one taken from a descriptor. An
 * OpenedFile owns its descriptor from Open until its destructor, and a move hands that ownership
 * on.
 */
#include "ombrix/service/search/native_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "ombrix/logging/text_forms.h"
#include "ombrix/service/tree/entry_metadata.h"

namespace ombrix::service::search::native {

namespace {

std::string ErrorText(int error) { return logging::OsErrorText(error); }

Kind KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return Kind::kDirectory;
  if (S_ISREG(mode)) return Kind::kRegular;
  if (S_ISLNK(mode)) return Kind::kSymlink;
  return Kind::kOther;
}

Status StatusFrom(const struct stat& info) {
  return Status{KindOf(info.st_mode), static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), info};
}

}  // namespace

std::variant<Status, std::string> StatusOf(const std::string& path, bool follow_links) {
  struct stat info {};
  if ((follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) return ErrorText(errno);
  return StatusFrom(info);
}

std::variant<Children, std::string> ChildrenOf(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return ErrorText(errno);
  Children listing;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // errno is cleared before each call to tell the two apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) listing.failure = ErrorText(errno);
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::optional<Kind> kind;
    switch (entry->d_type) {
      case DT_DIR: kind = Kind::kDirectory; break;
      case DT_REG: kind = Kind::kRegular; break;
      case DT_LNK: kind = Kind::kSymlink; break;
      // Some file systems do not store the type in the listing; the kind then stays empty and
      // ProcessChild asks for the status instead.
      case DT_UNKNOWN: break;
      default: kind = Kind::kOther;
    }
    listing.children.push_back({std::move(name), kind});
  }
  ::closedir(dir);
  return listing;
}

std::variant<OpenedFile, std::string> OpenedFile::Open(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of programs this process starts meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ErrorText(errno);
  return OpenedFile(fd);
}

// -1 marks the moved-from object as owning nothing, so the descriptor is closed once.
OpenedFile::OpenedFile(OpenedFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

OpenedFile::~OpenedFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::variant<std::size_t, std::string> OpenedFile::Read(char* into, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), into, size);
    // A signal can interrupt the call before any byte arrives, which is no failure of the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrorText(errno);
    return static_cast<std::size_t>(n);
  }
}

std::optional<Status> OpenedFile::CurrentStatus() {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_), &info) != 0) return std::nullopt;
  return StatusFrom(info);
}

std::optional<std::uint64_t> OpenedFile::Size() {
  auto status = CurrentStatus();
  if (!status) return std::nullopt;
  return static_cast<std::uint64_t>(status->raw.st_size);
}

protocol::EntryMetadata MetadataOf(const RawStatus& status, const std::string& path, files::TimeLogThrottles& throttles) {
  return tree::EntryMetadataOf(status, path, throttles);
}

}  // namespace ombrix::service::search::native
