#pragma once
// What a store needs from the kernel: applying a loaded snapshot with a partition per new entity,
// reporting what did not come through, and selecting the datoms of one storage key to write.

#include "kernel/durable/snapshot.h"
#include "kernel/util/async/logging.h"
#include "kernel/tendrildb/db_util.h"

#include <functional>
#include <memory>
#include <vector>

namespace quill::kernel {

// Told of each part of a snapshot that a restore leaves out for what the database or the snapshot
// already holds: an entity whose uid the database holds or an earlier entity of the snapshot took, and
// a reference to a uid that neither holds.
struct SnapshotConflicts {
  std::function<void(const DurableEntity&)> heldUid;
  std::function<void(const DurableEntity&)> repeatedUid;
  std::function<void(const DurableEntity&, const Attr& key, const UID& target)> danglingReference;
};

struct StorageFuncs {
  // The logger "Storage" of the storage loop and its helpers, made on first use.
  static const quill::util::logging::KLogger& logger();

  // Runs inside a change: creates the snapshot's entities with fresh ids of partitionOf(uid) (0 to 4),
  // then reports and retracts the entities whose values failed to decode or that lack required values.
  // With `matchExisting`, a UID that an entity of the database already holds keeps that entity's id
  // (the caller makes sure no snapshot entity carries such a UID; references to it then resolve).
  // With `conflicts`, such entities and references are left out instead (and told of), in the same
  // pass as the preparation: the snapshot is not copied.
  static void applyDurableSnapshotWithPartitions(tendrildb::DbContext& context, const DurableSnapshot& snapshot,
                                                 const std::function<int32_t(const UID&)>& partitionOf,
                                                 bool matchExisting = false, const SnapshotConflicts* conflicts = nullptr);
  // The same with the snapshot taken: it is emptied once translated, before anything is applied.
  static void applyDurableSnapshotWithPartitions(tendrildb::DbContext& context, DurableSnapshot&& snapshot,
                                                 const std::function<int32_t(const UID&)>& partitionOf,
                                                 bool matchExisting = false, const SnapshotConflicts* conflicts = nullptr);
  static void reportDeserializationProblems(tendrildb::DbContext& context,
                                            const std::vector<std::shared_ptr<const tendrildb::DeserializationProblem>>& problems,
                                            const quill::util::logging::KLogger& kLogger);
  static void reportSchemaProblems(tendrildb::DbContext& context,
                                   const std::vector<tendrildb::MissingRequiredAttribute>& problems,
                                   const quill::util::logging::KLogger& kLogger);
  // The entities holding `storageKey` whose required references, followed transitively, all hold it
  // too, each with its datoms minus references to entities left out. In no particular order.
  static std::vector<EntityDatoms> selectEntityDatomsToStore(const tendrildb::Q& q, const StorageKey& storageKey);
};

}  // namespace quill::kernel
