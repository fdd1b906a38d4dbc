#pragma once
// The daemon's binding of the snapshot file to the kernel's storage: where the file lies, the key and
// delay, the applier with the daemon's partition rule, and the saver.

#include "daemon/core/snapshot/snapshot_file.h"
#include "kernel/durable/storage.h"
#include "kernel/tendrildb/db.h"

#include <filesystem>
#include <memory>

namespace app::daemon::tendril {

inline constexpr int64_t kSaveDelayMillis = 1000;
// Under a steady stream of changes a save still happens this often.
inline constexpr int64_t kMaxSaveDelayMillis = 10000;

struct SnapshotStorageFuncs {
  // The data directory joined with "tendril/db.json".
  static std::filesystem::path snapshotPath(const std::filesystem::path& dataDirectory);
  // The daemon's key: StorageKey(storage=velmorad).
  static const StorageKey& daemonStorageKey();

  // The applier: runs in the change that restores the snapshot. Entities whose uid the database
  // already holds are dropped with a warning, and so are references to uids that neither the snapshot
  // nor the database holds; new entities go to the change's default partition. A failure moves the
  // file at `path` aside before it is raised.
  static void applySnapshot(tendrildb::DbContext& context, const DurableSnapshot& snapshot,
                            const std::filesystem::path& path);
  // The same with the snapshot taken: its entities go once translated, before anything is applied.
  static void applySnapshot(tendrildb::DbContext& context, DurableSnapshot&& snapshot, const std::filesystem::path& path);

  // The saver: builds the document with the thread's database context bound to `db` and writes it
  // atomically. Never raises: "Failed to build DB snapshot" or "Failed to save DB snapshot" is logged.
  static void saveSnapshot(const std::filesystem::path& path, const StorageKey& key,
                           const std::shared_ptr<const tendrildb::DB>& db);

  // Runs body while the durable entities of `key` live in the database: restores them from `path`
  // and saves them there after changes and once more when the body ends by completion or cancellation.
  template <class R>
  static quill::runtime::Task<R> withDaemonJsonStorage(std::filesystem::path path, quill::kernel::StorageKeyPtr key,
                                                       quill::kernel::StorageTiming timing,
                                                       std::function<quill::runtime::Task<R>()> body) {
    quill::kernel::LoadSnapshotFn load = [path, key]() -> quill::runtime::Task<std::optional<DurableSnapshot>> {
      co_return SnapshotFileFuncs::loadSnapshot(path, *key);
    };
    quill::kernel::ApplySnapshotFn apply = [path](tendrildb::DbContext& context, DurableSnapshot&& snapshot) {
      applySnapshot(context, std::move(snapshot), path);
    };
    quill::kernel::SaveSnapshotFn save = [path, key](quill::kernel::DbPtr db) -> quill::runtime::Task<void> {
      saveSnapshot(path, *key, db);
      co_return;
    };
    co_return co_await quill::kernel::StorageLoopFuncs::withStorage<R>(key, timing, load, apply, save, std::move(body));
  }
};

}  // namespace app::daemon::tendril
