#pragma once
// Turning a stored snapshot into instructions on a writable database: prepareSnapshot only reads and
// translates; applySnapshotNew prepares and then applies the creations and values.

#include "kernel/durable/durable.h"
#include "kernel/tendrildb/datom.h"
#include "kernel/tendrildb/db_context.h"
#include "kernel/tendrildb/instructions.h"

#include <functional>
#include <memory>
#include <vector>

namespace quill::kernel {

struct AttrValueTx {
  Attribute attribute;
  Value value;
  int64_t tx;
  bool operator==(const AttrValueTx&) const = default;
};
QUILL_RECORD(AttrValueTx, attribute, value, tx)

struct SnapshotEntity {
  EID entityTypeEid;
  EID eid;
  UID uid;
  std::vector<AttrValueTx> attrs;
  bool operator==(const SnapshotEntity&) const = default;
};
QUILL_RECORD(SnapshotEntity, entityTypeEid, eid, uid, attrs)

using CreateEntityPtr = std::shared_ptr<const tendrildb::CreateEntity>;

struct LocalSnaphost {
  std::vector<SnapshotEntity> entities;
  std::vector<CreateEntityPtr> unknownAttributes;
  std::vector<CreateEntityPtr> unknownEntityTypes;
  bool operator==(const LocalSnaphost& other) const;
};
QUILL_RECORD(LocalSnaphost, entities, unknownAttributes, unknownEntityTypes)

struct EntityDatoms {
  EID eid;
  std::vector<tendrildb::Datom> datoms;
  bool operator==(const EntityDatoms&) const = default;
};
QUILL_RECORD(EntityDatoms, eid, datoms)

// What applySnapshotNew applied: each entity with the range of its values in `attributes` (the
// attribute of each applied value, entity after entity; ids, types and uids went in apart), and the
// values that did not decode, in snapshot order.
struct AppliedSnapshot {
  struct Entity {
    EID entityTypeEid;
    EID eid;
    size_t first;
    size_t last;
  };
  std::vector<Entity> entities;
  std::vector<Attribute> attributes;
  std::vector<std::shared_ptr<const tendrildb::DeserializationProblem>> problems;
};

// Gives the entity id of a UID; the same one for the same UID during one call.
using EidOfUid = std::function<EID(const UID&)>;

// What of a snapshot is prepared and applied; by default all of it.
struct SnapshotSelection {
  // A flag per entity of the snapshot, in its order; empty: every entity.
  std::vector<bool> entities;
  // Whether the reference of `entity` under `key` to `target` is kept; asked before the target's id,
  // once per reference of a kept entity. Null: every reference.
  std::function<bool(const DurableEntity& entity, const Attr& key, const UID& target)> keepReference;

  bool keeps(size_t entity) const { return entities.empty() || entities[entity]; }
};

struct DurableSnapshotFuncs {
  // The key under which old snapshots named an entity's type.
  static Attr legacyTypeKey();
  // The key of the entity-type attribute.
  static Attr typeKey();
  // Reads the database of `context`; changes nothing.
  static LocalSnaphost prepareSnapshot(tendrildb::DbContext& context, const DurableSnapshot& snapshot, const EidOfUid& eidOf,
                                       const SnapshotSelection& selection = {});
  // Prepares, then applies attribute and type creations, the entities with their uid, then the values.
  static AppliedSnapshot applySnapshotNew(tendrildb::DbContext& context, const DurableSnapshot& snapshot, const EidOfUid& eidOf,
                                          const SnapshotSelection& selection = {});
  // The same with the snapshot taken: its entities go once translated, before anything is applied, so
  // a large restore does not hold the snapshot beside the indexes it fills. eidOf and the selection are
  // not called after that.
  static AppliedSnapshot applySnapshotNew(tendrildb::DbContext& context, DurableSnapshot&& snapshot, const EidOfUid& eidOf,
                                          const SnapshotSelection& selection = {});
};

}  // namespace quill::kernel
