#pragma once
// CreateEntities: many entities created by one instruction, each as its CreateEntity would.

#include "kernel/tendrildb/instructions.h"

#include <vector>

namespace tendrildb {

// One entity of CreateEntities.
struct NewEntity {
  EID eid;
  EID entityTypeEid;
  std::vector<AttrValue> attributes;
  bool operator==(const NewEntity&) const = default;
};
QUILL_RECORD(NewEntity, eid, entityTypeEid, attributes)

// Creates entities, each as a CreateEntity would, all read against the same state: a bulk load is
// one instruction instead of one per entity.
struct CreateEntities final : InstructionRecord<CreateEntities> {
  std::vector<NewEntity> entities;
  int64_t seed;
  CreateEntities(std::vector<NewEntity> e, int64_t s) : entities(std::move(e)), seed(s) {}
  InstructionExpansion expand(DbContext& context) const override;
  int64_t getSeed() const override { return seed; }
  bool operator==(const CreateEntities&) const = default;
};
QUILL_RECORD(CreateEntities, entities, seed)

}  // namespace tendrildb
