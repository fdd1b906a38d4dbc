#pragma once
// The system calls under the file service, one form per system (platform_files_posix.cpp,
// platform_files_windows.cpp): opening, the content calls on an opened descriptor, its metadata and
// identity, parent directories and the root directories. Each call blocks (but StatOfDescriptor); the
// service decides where it runs. On Windows a descriptor is the C runtime's, over the file's own handle.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ombrix/service/files/file_info.h"
#include "ombrix/service/files/file_service.h"
#include "ombrix/service/files/fs_error.h"

namespace ombrix::service::files::platform {

void CloseDescriptor(int fd);

// An owned descriptor.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int descriptor) : fd(descriptor) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) CloseDescriptor(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Read only unless `write`.
struct OpenMode {
  bool write = false, read_allowed = false, append = false, truncate = false;
  CreationPolicy policy = CreationPolicy::kAllowCreate;
};
// Append together with truncate opens nothing, but with kOnlyCreate.
inline bool ValidWriteMode(const OpenMode& mode) {
  return !(mode.append && mode.truncate && mode.policy != CreationPolicy::kOnlyCreate);
}
// The failure of an invalid argument (an invalid write mode).
IoFailure InvalidArgument();

std::variant<Fd, IoFailure> OpenPath(const std::string& path, const OpenMode& mode);
// The parent of `path` and every missing directory above it.
std::optional<IoFailure> CreateParents(const std::string& path);

// One read or write at the descriptor's offset: the count of bytes (0 at the end of a read).
std::variant<std::size_t, IoFailure> ReadSome(int fd, char* buffer, std::size_t size);
std::variant<std::size_t, IoFailure> WriteSome(int fd, const char* data, std::size_t size);
// All of `data`, however many writes that takes.
std::optional<IoFailure> WriteAll(int fd, const char* data, std::size_t size);
// The new offset.
std::variant<std::uint64_t, IoFailure> Seek(int fd, std::int64_t offset, Whence whence);
std::optional<IoFailure> Truncate(int fd, std::uint64_t size);

struct OpenedMetadata {
  bool directory = false, regular = false;
  std::uint64_t size = 0;
  AutoCloseInfo identity;  // its eof_position unset
};
std::variant<OpenedMetadata, IoFailure> MetadataOf(int fd);
// The identity handed out with an automatic close: of the descriptor on Linux, of the path (not
// following a link) on Windows.
std::variant<AutoCloseInfo, IoFailure> AutoCloseIdentity(int fd, const std::string& path);
// Whether the file now opened for a reopen is the one that was closed automatically; the open's
// failure when it is not.
std::optional<FsFailure> CheckReopenedIdentity(const std::string& path, const OpenedMetadata& opened,
                                               const AutoCloseInfo& carried);
// The attributes of the opened file, its link target never read: the system call on the blocking
// pool, the record made on the calling task (where its log lines belong).
boost::asio::awaitable<StatOutcome> StatOfDescriptor(int fd, std::shared_ptr<const std::string> path,
                                                     std::shared_ptr<TimeLogThrottles> throttles);

std::vector<std::string> RootDirectories();

}  // namespace ombrix::service::files::platform
