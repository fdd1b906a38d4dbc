/*
 * Moves durable entities between the snapshot file and the database. Both applySnapshot overloads
 * lead to one helper, which gives the kernel a single partition for all entities and the callbacks
 * that warn about what is dropped; a failure there sets the file aside and still reaches the
 * caller. Saving goes the other way in two steps, build then write, and a failure in either ends
 * in the log.
 */
#include "daemon/core/snapshot/snapshot_storage.h"

#include "applib/json/json_files.h"
#include "applib/logger/logger.h"
#include "daemon/core/snapshot/storage_log.h"
#include "kernel/runtime/errors.h"
#include "kernel/tendrildb/mutable_db.h"


namespace app::daemon::tendril {
namespace {

namespace fs = std::filesystem;
using quill::kernel::DurableEntity;

// The warnings of the entities and references a restore leaves out.
const quill::kernel::SnapshotConflicts& warnedConflicts() {
  // Built once and kept, so the pointer handed to the kernel stays valid. The callbacks are told
  // apart by position: the first two have the same signature, and swapping them would compile but
  // mix up their messages.
  static const quill::kernel::SnapshotConflicts conflicts{
      [](const DurableEntity& e) {
        storageLog()->warn("Dropping entity " + e.uid.toString() + " of the snapshot: the database already holds its uid");
      },
      [](const DurableEntity& e) {
        storageLog()->warn("Dropping entity " + e.uid.toString() + " of the snapshot: its uid was already read");
      },
      [](const DurableEntity& e, const quill::kernel::Attr& key, const quill::util::UID& target) {
        storageLog()->warn("Dropping the reference " + key.ident + " of entity " + e.uid.toString() + " to " +
                           target.toString() + ": no such entity");
      }};
  return conflicts;
}

}  // namespace

fs::path SnapshotStorageFuncs::snapshotPath(const fs::path& dataDirectory) { return dataDirectory / "tendril" / "db.json"; }

const StorageKey& SnapshotStorageFuncs::daemonStorageKey() {
  static const StorageKey key("velmorad");
  return key;
}

namespace {

// Applies the snapshot, a `taken` one (the same) emptied on the way; a failure moves the file aside.
void applyToDefaultPart(tendrildb::DbContext& context, const DurableSnapshot& snapshot, DurableSnapshot* taken,
                        const fs::path& path) {
  try {
    const auto q = context.impl();
    // A context without an implementation, or with one that is not a Mut, falls back to partition
    // 1.
    const tendrildb::Mut* mut = q ? q->asMut() : nullptr;
    const int32_t partition = mut ? mut->defaultPart() : 1;
    const auto partitionOf = [partition](const quill::util::UID&) { return partition; };
    // When set, `taken` points to the same object as `snapshot`, so after the move neither may be
    // read again; the handler below uses only `path`.
    if (taken != nullptr) {
      quill::kernel::StorageFuncs::applyDurableSnapshotWithPartitions(context, std::move(*taken), partitionOf, true,
                                                                      &warnedConflicts());
    } else {
      quill::kernel::StorageFuncs::applyDurableSnapshotWithPartitions(context, snapshot, partitionOf, true,
                                                                      &warnedConflicts());
    }
  } catch (...) {
    // Comes before the file is touched: a cancelled restore says nothing about the file's content,
    // which must stay in place for the next start.
    quill::runtime::RethrowCancellation();
    if (auto moved = SnapshotFileFuncs::moveAside(path)) {
      storageLog()->error("The snapshot could not be applied; the file was moved to " + moved->string(),
                          std::current_exception());
    }
    throw;
  }
}

}  // namespace

void SnapshotStorageFuncs::applySnapshot(tendrildb::DbContext& context, const DurableSnapshot& snapshot, const fs::path& path) {
  applyToDefaultPart(context, snapshot, nullptr, path);
}

void SnapshotStorageFuncs::applySnapshot(tendrildb::DbContext& context, DurableSnapshot&& snapshot, const fs::path& path) {
  applyToDefaultPart(context, snapshot, &snapshot, path);
}

void SnapshotStorageFuncs::saveSnapshot(const fs::path& path, const StorageKey& key,
                                        const std::shared_ptr<const tendrildb::DB>& db) {
  const auto& log = app::logger::Companion::instance();
  nlohmann::ordered_json document;
  try {
    tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(db));
    document = SnapshotFileFuncs::buildCustomJsonSnapshot(*db, key);
  } catch (...) {
    quill::runtime::RethrowCancellation();
    log->error("Failed to build DB snapshot", std::current_exception());
    // Leaves before the write, so a failed build keeps the previous file instead of replacing it
    // with a null document.
    return;
  }
  try {
    app::libraries::ex::serialization::json::writeJsonSafely(path, document);
  } catch (...) {
    quill::runtime::RethrowCancellation();
    log->error("Failed to save DB snapshot", std::current_exception());
  }
}

}  // namespace app::daemon::tendril
