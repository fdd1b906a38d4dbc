#pragma once
// Uniqueness as a run of assertions and retractions leaves it, before any of them is applied.

#include "kernel/tendrildb/impl/index.h"

#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

namespace tendrildb::impl {

// Who holds each unique value, and what each entity holds for a single-valued unique attribute, as the
// operations so far leave them; what they have not touched is read from the index. Hashed, so a bulk
// run is checked in linear time. The index keeps each partition's unique values apart; a pool of
// partitions shares them.
class UniqueHolders {
 public:
  // Each partition keeps its unique values apart.
  explicit UniqueHolders(const Index& index) : index_(index) {}
  // The partitions of `pool` share their unique values.
  UniqueHolders(const Index& index, PartitionList pool) : index_(index), pool_(std::move(pool)) {}

  // Records the assertion, or gives false (recording nothing) when it would give the value of a unique
  // attribute to a second entity.
  bool assign(EID eid, Attribute attribute, const Value& value);
  // Records the retraction of a unique attribute's value.
  void retract(EID eid, Attribute attribute, const Value& value);

  // An assertion of a unique attribute's value; the value outlives the check.
  struct Assignment {
    EID eid;
    Attribute attribute;
    const Value* value;
  };
  // True when assigning each in turn surely succeeds: no two give one value of an attribute (in one
  // scope) and the index gives none of them to another entity. A sorted pass without hash maps;
  // false only means that the ordered check has to decide.
  static bool surelyFree(const Index& index, const std::optional<PartitionList>& pool, std::span<const Assignment> assignments);

 private:
  struct ValueKey {
    int32_t scope;
    int32_t attribute;
    Value value;
    bool operator==(const ValueKey&) const = default;
  };
  struct ValueKeyHash {
    size_t operator()(const ValueKey& k) const;
  };
  struct EntityKeyHash {
    size_t operator()(const std::pair<EID, int32_t>& k) const;
  };

  // References into the maps stay valid as they grow.
  std::optional<EID>& holderOf(EID eid, Attribute attribute, const Value& value);
  std::optional<Value>& heldBy(EID eid, Attribute attribute);

  const Index& index_;
  std::optional<PartitionList> pool_;
  std::unordered_map<ValueKey, std::optional<EID>, ValueKeyHash> holders_;
  std::unordered_map<std::pair<EID, int32_t>, std::optional<Value>, EntityKeyHash> held_;
};

}  // namespace tendrildb::impl
