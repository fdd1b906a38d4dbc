#include "daemon/core/snapshot/snapshot_storage.h"

#include "applib/json/json_files.h"
#include "applib/logger/logger.h"
#include "kernel/durable/held_uids.h"
#include "kernel/runtime/errors.h"
#include "tendrildb/mutable_db.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace app::daemon::tendril {
namespace {

namespace fs = std::filesystem;
using quill::kernel::Durable;
using quill::kernel::DurableEntity;
using quill::kernel::EntityRef;
using quill::kernel::Many;
using quill::kernel::One;
using quill::kernel::OneOrMany;
using quill::kernel::VersionedValue;

const std::shared_ptr<app::logger::TaggedLogger>& storageLog() {
  static const auto log = app::logger::taggedLogger("storage");
  return log;
}

// The snapshot without entities the database already holds and without dangling references, or
// nothing when it has neither (the common case: the snapshot is then applied as it is, not copied).
// Only an entity with a dangling reference has its attributes rebuilt.
std::optional<DurableSnapshot> withoutConflicts(const tendrildb::Q& q, const DurableSnapshot& snapshot) {
  const quill::kernel::HeldUids held(q);
  quill::kernel::UidTable present(snapshot.entities.size());  // uids of `snapshot`, which outlives the table
  std::vector<bool> kept(snapshot.entities.size(), true);
  bool dropped = false;
  for (size_t i = 0; i < snapshot.entities.size(); ++i) {
    const std::string& uid = snapshot.entities[i].uid.toString();
    if (held.find(uid)) {
      storageLog()->warn("Dropping entity " + uid + " of the snapshot: the database already holds its uid");
      kept[i] = false;
      dropped = true;
      continue;
    }
    if (!present.insert(uid, static_cast<uint32_t>(i)).second) {
      storageLog()->warn("Dropping entity " + uid + " of the snapshot: its uid was already read");
      kept[i] = false;
      dropped = true;
    }
  }
  auto dangling = [&](const VersionedValue& v) {
    const auto* ref = std::get_if<EntityRef>(&v.value);
    if (ref == nullptr) return false;
    const std::string& target = ref->entityId.toString();
    return !present.find(target) && !held.find(target);
  };
  auto holdsDangling = [&](const OneOrMany& value) {
    if (const auto* one = std::get_if<One>(&value)) return dangling(one->value);
    const auto& values = std::get<Many>(value).values;
    return std::any_of(values.begin(), values.end(), dangling);
  };
  auto entityHoldsDangling = [&](const DurableEntity& entity) {
    const auto& entries = entity.attrs.entries();
    return std::any_of(entries.begin(), entries.end(), [&](const auto& entry) { return holdsDangling(entry.second); });
  };
  std::vector<bool> rebuilt(snapshot.entities.size(), false);
  bool anyDangling = false;
  for (size_t i = 0; i < snapshot.entities.size(); ++i) {
    if (kept[i] && entityHoldsDangling(snapshot.entities[i])) rebuilt[i] = anyDangling = true;
  }
  if (!dropped && !anyDangling) return std::nullopt;

  auto warn = [&](const DurableEntity& e, const quill::kernel::Attr& key, const VersionedValue& v) {
    storageLog()->warn("Dropping the reference " + key.ident + " of entity " + e.uid.toString() + " to " +
                       std::get<EntityRef>(v.value).entityId.toString() + ": no such entity");
  };
  auto withoutDangling = [&](const DurableEntity& entity) {
    DurableEntity out{entity.uid, {}};
    for (const auto& [key, value] : entity.attrs.entries()) {
      if (const auto* one = std::get_if<One>(&value)) {
        if (dangling(one->value)) {
          warn(entity, key, one->value);
          continue;
        }
        out.attrs.put(key, value);
        continue;
      }
      Many remaining;
      for (const VersionedValue& v : std::get<Many>(value).values) {
        if (dangling(v)) {
          warn(entity, key, v);
          continue;
        }
        remaining.values.push_back(v);
      }
      out.attrs.put(key, std::move(remaining));
    }
    return out;
  };
  DurableSnapshot out;
  out.entities.reserve(snapshot.entities.size());
  for (size_t i = 0; i < snapshot.entities.size(); ++i) {
    if (!kept[i]) continue;
    out.entities.push_back(rebuilt[i] ? withoutDangling(snapshot.entities[i]) : snapshot.entities[i]);
  }
  return out;
}

}  // namespace

fs::path SnapshotStorageFuncs::snapshotPath(const fs::path& dataDirectory) { return dataDirectory / "tendril" / "db.json"; }

const StorageKey& SnapshotStorageFuncs::daemonStorageKey() {
  static const StorageKey key("velmorad");
  return key;
}

void SnapshotStorageFuncs::applySnapshot(tendrildb::DbContext& context, const DurableSnapshot& snapshot, const fs::path& path) {
  try {
    const auto q = context.impl();
    const auto mut = std::dynamic_pointer_cast<const tendrildb::Mut>(q);
    const int32_t partition = mut ? mut->defaultPart() : 1;
    const std::optional<DurableSnapshot> cleaned = withoutConflicts(*q, snapshot);
    quill::kernel::StorageFuncs::applyDurableSnapshotWithPartitions(context, cleaned ? *cleaned : snapshot,
                                                                    [partition](const quill::util::UID&) { return partition; }, true);
  } catch (...) {
    quill::runtime::RethrowCancellation();
    if (auto moved = SnapshotFileFuncs::moveAside(path)) {
      storageLog()->error("The snapshot could not be applied; the file was moved to " + moved->string(),
                          std::current_exception());
    }
    throw;
  }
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
