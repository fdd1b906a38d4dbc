#pragma once
// Reading the snapshot document straight from its text: the parser's events build the durable
// entities, and only the version and the schema are kept as JSON. What it gives is what converting
// the parsed document would: members in the order of their keys, the last value of a repeated key.
// A large document's largest section is read in parts by a few threads at once, each part by the
// parser; the rest of the document is read first, and the parts' entities follow each other in order.

#include "kernel/durable/durable.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace app::daemon::tendril {

using quill::kernel::DurableSnapshot;
using quill::kernel::StorageKey;

class SnapshotReading {
 public:
  // Reads all of `text`; a text that is not JSON raises the parser's failure. A text of a few MiB is
  // read by as many threads as there are cores for (four at most).
  static SnapshotReading parse(std::string_view text, const StorageKey& key);
  // The same with the largest section read by up to `threads` threads, the calling one among them (1:
  // all in one pass), in parts of whole entities, about three per thread, each taken by the next thread
  // free: a thread the machine runs late holds up one small part. Any text gives what one pass gives,
  // a failure included: a failing part, or a document whose rest does not read as expected, makes the
  // whole text read again in one pass.
  static SnapshotReading parse(std::string_view text, const StorageKey& key, size_t threads);

  // False for JSON that is not an object.
  bool isObject() const;
  // The "@schemaVersion" member; null when there is none.
  const nlohmann::json* version() const;
  // The entities by type ident, then uid (both in byte order); empty without a schema. Raises the
  // first failure in that order; a second entity with a uid already taken is dropped with a warning.
  DurableSnapshot takeSnapshot();

  // The number of parts the largest section was read in: 1 when the text was read in one pass.
  size_t partsRead() const;

  // The integer that a number or a text names; none for other elements.
  static std::optional<int32_t> integerOf(const nlohmann::json& element);

  struct State;
  explicit SnapshotReading(std::unique_ptr<State> state);
  SnapshotReading(SnapshotReading&&) noexcept;
  SnapshotReading& operator=(SnapshotReading&&) noexcept;
  ~SnapshotReading();

 private:
  std::unique_ptr<State> state_;
};

}  // namespace app::daemon::tendril
