#pragma once
// Blocking path operations of the file service: directory listing, canonical paths, same-file
// test, file-store statistics, creating, deleting, moving and copying entries, changing attributes,
// absolute paths and the home directory. Each answers its result or the failed call's cause; the
// callers run them on the blocking pool.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ombrix/service/files/file_info.h"
#include "ombrix/protocol/attributes_update.h"
#include "ombrix/service/files/fs_error.h"

namespace ombrix::service::tree {

using files::IoFailure;
template <class T>
using Outcome = std::variant<T, IoFailure>;

// Entry names in the order the system yields them ("." and ".." left out). A failure while reading
// ends the listing with what was read (`partial` says so).
struct Listing {
  std::vector<std::string> names;
  std::optional<IoFailure> partial;
};
Outcome<Listing> ListNames(const std::string& path);

Outcome<std::string> Canonical(const std::string& path);
// Whether both paths (links followed) name one file; the failing path's index (1 or 2) otherwise.
std::variant<bool, std::pair<int, IoFailure>> SameFile(const std::string& first, const std::string& second);
// The message of the same-file test's failure for the failing path's index.
const char* SameFileFailureMessage(int which);
struct StoreSpace {
  std::uint64_t total = 0, available = 0;
};
Outcome<StoreSpace> StoreSpaceOf(const std::string& path);

std::optional<IoFailure> MakeDirectory(const std::string& path);
std::optional<IoFailure> MakeSymlink(const std::string& target, const std::string& link);

// Removes the entry at `path` without following a link at any step: the entry is inspected and
// removed relative to its opened parent directory, and a recursive removal descends only through
// directories opened without following links, so a link swapped in meanwhile is removed as a link,
// never followed. The failure's message names the step.
struct RemoveFailure {
  IoFailure cause;
  const char* message;
};
std::optional<RemoveFailure> Remove(const std::string& path, bool recursive);

enum class ReplacePolicy { kReplaceEverything, kDoNotReplaceDirectories, kDoNotReplace };
struct MoveFailure {
  IoFailure cause;
  bool already_exists = false;
  std::string path;
  std::optional<std::string> message;
};
std::optional<MoveFailure> Move(const std::string& source, const std::string& target, ReplacePolicy policy,
                                bool follow_links);

struct CopyOptions {
  std::string source, target;
  bool replace_existing = false;
  bool copy_content_recursively = false;
  bool follow_links = false;
  // CopyOptions { source: "..", target: "..", replace_existing: false, ... }
  std::string DebugForm() const;
};
// A failed copy: the kind the check decided, or the one of the failed call's cause; the path and
// message of the step (logged only).
struct CopyFailure {
  enum class Kind { kFromCause, kSourceDoesNotExist, kTargetAlreadyExists } kind = Kind::kFromCause;
  IoFailure cause;
  std::string path;
  std::optional<std::string> message;
};
// Examines the source, clears an existing target when asked to, then copies: a link as a link (or
// what it points to, with `follow_links`), a directory as a new directory (with its content when
// recursive), anything else as a regular file's bytes and permission bits. A copy onto the source
// itself or into the source's own subtree is refused before anything is removed.
std::optional<CopyFailure> Copy(const CopyOptions& options);

// The change a ChangeAttributes request asks for: the update, and the attribute bits that only the
// Windows build applies (in place of the update's permission bits).
struct AttributeChange {
  protocol::AttributesUpdate update;
  std::optional<protocol::WindowsPermissions> windows_permissions;
};
AttributeChange AttributeChangeOf(const protocol::ChangeAttributesRequest& request);

// Sets the permission bits (links followed), then both times in one call (a time that is not given
// is written back unchanged); the first failure ends it.
std::optional<IoFailure> ChangeAttributes(const std::string& path, const AttributeChange& change);

// `path` when absolute, else joined to the working directory (not normalised, not resolved).
Outcome<std::string> AbsolutePath(const std::string& path);
// HOME when set and not empty, else the password database's entry of the real user id.
std::optional<std::string> UserHome();

}  // namespace ombrix::service::tree
