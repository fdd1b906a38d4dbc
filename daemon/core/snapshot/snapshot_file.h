#pragma once
// The entity snapshot file: one JSON document holding the durable entities of one storage key.
//
//   {"@schemaVersion":1,
//    "@schema":{"<type>":{"<name>":<flags>,"<name>@<k>":"<mixin>/<name>"},"<mixin>":{"<name>":<flags>}},
//    "<type>":{"<uid>":{"<name>":<value>,"<many>":[<value>,...]}}}
//
// Content members and schema sections follow in ascending order of their keys. References are the
// target's uid text; other values are the attribute serializer's JSON.

#include "kernel/durable/storage_funcs.h"
#include "kernel/tendrildb/q.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace app::daemon::tendril {

using quill::kernel::DurableSnapshot;
using quill::kernel::StorageKey;

inline constexpr int32_t kSnapshotSchemaVersion = 1;

struct SnapshotFileFuncs {
  // The document for the entities of `key` in `q`. Fails as a whole on an attribute ident without
  // exactly one "/", a mixin namespace that is also a stored type, or a required transient value.
  // Entities that cannot be written (no type, no uid) are passed over, and so is every reference to
  // them; an entity that requires such a reference is left out with a warning.
  static nlohmann::ordered_json buildCustomJsonSnapshot(const tendrildb::Q& q, const StorageKey& key);

  // The snapshot of the file, or none: no file, another version, or a file that cannot be read. A
  // refused or unreadable file is first moved aside (see moveAside) and the new place is logged.
  // A version member that is not a number or a text is raised to the caller, after the move.
  static std::optional<DurableSnapshot> loadSnapshot(const std::filesystem::path& path,
                                                     const StorageKey& key);

  // The snapshot of a parsed document, read as the file's text is. A second entity with a uid
  // already read is dropped with a warning.
  static DurableSnapshot toDurableSnapshot(const nlohmann::json& document, const StorageKey& key);

  // Renames the file to "<name>.<UTC time>.bad" beside it (a counter is added when that exists) and
  // returns the new path; none when there was no file or it could not be moved.
  static std::optional<std::filesystem::path> moveAside(const std::filesystem::path& path);

  // Ordinal comparison of the texts as UTF-16 code units.
  static bool utf16Less(std::string_view a, std::string_view b);
};

}  // namespace app::daemon::tendril
