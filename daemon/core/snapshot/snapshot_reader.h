#pragma once
// Reading the snapshot document straight from its text: the parser's events build the durable
// entities, and only the version and the schema are kept as JSON. What it gives is what converting
// the parsed document would: members in the order of their keys, the last value of a repeated key.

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
  // Reads all of `text`; a text that is not JSON raises the parser's failure.
  static SnapshotReading parse(std::string_view text, const StorageKey& key);

  // False for JSON that is not an object.
  bool isObject() const;
  // The "@schemaVersion" member; null when there is none.
  const nlohmann::json* version() const;
  // The entities by type ident, then uid (both in byte order); empty without a schema. Raises the
  // first failure in that order; a second entity with a uid already taken is dropped with a warning.
  DurableSnapshot takeSnapshot();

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
