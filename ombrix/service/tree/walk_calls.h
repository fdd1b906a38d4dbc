#pragma once
// The system calls the walk engine makes, one implementation a platform: walk_engine_posix.cpp and
// walk_engine_windows.cpp. The engine (walk_engine.cpp) holds the order, the filters, the depth limit,
// the failure items and the content hash; these calls only read the file system.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ombrix/protocol/ombrix_messages.h"
#include "ombrix/service/files/file_info.h"

namespace ombrix::service::tree {

// An object's kind, valued as its entry's FileType number.
enum class WalkedKind : std::int32_t { kOther = 0, kDirectory = 1, kRegular = 2, kSymlink = 3 };

struct WalkedChild {
  std::string path;
  WalkedKind kind = WalkedKind::kOther;
};

// A directory's children in the order the system lists them, and the failures met on the way, each
// with the path it concerns (the directory, or a child whose kind could not be read), in their order.
struct WalkedListing {
  std::vector<WalkedChild> children;
  std::vector<std::pair<std::string, files::IoFailure>> failures;
};

struct WalkedAttributes {
  protocol::EntryMetadata metadata;  // every attribute but the link target and the hash
  std::uint64_t size = 0;
};

// One open file whose contents are read for the hash; closed when the object goes.
class ContentReader {
 public:
  virtual ~ContentReader() = default;
  // Up to `size` bytes into `into`: their count, 0 at the end.
  virtual std::variant<std::size_t, files::IoFailure> Read(char* into, std::size_t size) = 0;
};

class WalkCalls {
 public:
  virtual ~WalkCalls() = default;
  // The kind of what `path` leads to, links followed.
  virtual std::variant<WalkedKind, files::IoFailure> FollowedKind(const std::string& path) = 0;
  // The attributes of `path` itself, or with `followed` of what a link there leads to.
  virtual std::variant<WalkedAttributes, files::IoFailure> Attributes(const std::string& path,
                                                                      bool followed) = 0;
  virtual std::variant<std::uint64_t, files::IoFailure> Size(const std::string& path, bool followed) = 0;
  // The target of the link at `path`, as the entry shows it.
  virtual std::variant<std::string, files::IoFailure> LinkTarget(const std::string& path) = 0;
  virtual WalkedListing List(const std::string& directory) = 0;
  virtual std::variant<std::unique_ptr<ContentReader>, files::IoFailure> OpenContents(
      const std::string& path) = 0;
};

// This platform's calls; `throttles` limits the log of odd file times (it may be null where no
// attributes are read).
std::unique_ptr<WalkCalls> MakeWalkCalls(std::shared_ptr<files::TimeLogThrottles> throttles);

}  // namespace ombrix::service::tree
