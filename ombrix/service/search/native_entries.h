#pragma once
// The system calls of the content search, one file per platform (native_entries_posix.cpp,
// native_entries_windows.cpp): an entry's status (links followed or not), a directory's children with
// the kinds the listing tells, files read in pieces, and the status's EntryMetadata. Failures are the
// system's text of the failed call.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/service/files/file_info.h"

#ifdef _WIN32
#include "ombrix/windows/file_metadata.h"
#else
#include <sys/stat.h>
#endif

namespace ombrix::service::search::native {

#ifdef _WIN32
using RawStatus = windows::WinFileInfo;
#else
using RawStatus = struct stat;
#endif

enum class Kind { kDirectory, kRegular, kSymlink, kOther };

struct Status {
  Kind kind = Kind::kOther;
  std::uint64_t device = 0, inode = 0;  // the file's identity
  RawStatus raw{};
};

std::variant<Status, std::string> StatusOf(const std::string& path, bool follow_links);

struct Child {
  std::string name;
  std::optional<Kind> kind;  // none when the listing does not tell it
};
// The children in the order the system yields them; a failure after the first leaves what was read
// and its text in `failure`.
struct Children {
  std::vector<Child> children;
  std::optional<std::string> failure;
};
std::variant<Children, std::string> ChildrenOf(const std::string& path);

// A regular file opened for reading, without blocking on a named pipe.
class OpenedFile {
 public:
  static std::variant<OpenedFile, std::string> Open(const std::string& path);
  OpenedFile(OpenedFile&& other) noexcept;
  OpenedFile& operator=(OpenedFile&&) = delete;
  OpenedFile(const OpenedFile&) = delete;
  ~OpenedFile();
  // Up to `size` bytes, 0 at the end.
  std::variant<std::size_t, std::string> Read(char* into, std::size_t size);
  std::optional<Status> CurrentStatus();
  std::optional<std::uint64_t> Size();

 private:
  explicit OpenedFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

protocol::EntryMetadata MetadataOf(const RawStatus& status, const std::string& path, files::TimeLogThrottles& throttles);

}  // namespace ombrix::service::search::native
