#pragma once
// The entities of the snapshot benchmarks: 100,000 items of one durable type, and the restore of a
// snapshot into the empty database of that type.
#include "daemon/core/snapshot/snapshot_storage.h"
#include "kernel/tendrildb/change.h"

#include <filesystem>
#include <string>
#include <vector>

namespace app::daemon::tendril::bench {

using namespace tendrildb;
using quill::kernel::Durable;

struct Item final : Entity {
  EID id;
  explicit Item(EID e) : id(e) {}
  EID eid() const override { return id; }
};

class ItemType final : public quill::kernel::DurableEntityType {
 public:
  ItemType() : DurableEntityType("bench.Item", "bench", tendrildb::ReifyAs<Item>()) {}
  const RequiredAttr<std::string>& name =
      requiredValue<std::string>("name", quill::util::serialization::StringSerializer());
  const ManyAttr<std::string>& tags =
      manyValues<std::string>("tags", quill::util::serialization::StringSerializer());
  const OptionalAttr<std::shared_ptr<const Item>>& parent = optionalRef<Item>("parent");
  static const ItemType& get() {
    static const auto* t = new ItemType();
    return *t;
  }
};

inline constexpr int kEntities = 100000;

inline std::shared_ptr<const DB> Schema() {
  static const auto db = ChangeFuncs::change(DB::EMPTY(), 1, false, [](const ChangeScope& s) {
                           s.registerMixin(Durable());
                           s.register_(ItemType::get());
                         }).dbAfter;
  return db;
}

// 100,000 items: a name, two tags, and a parent reference for all but the first.
inline std::shared_ptr<const DB> Filled() {
  static const auto db =
      ChangeFuncs::change(Schema(), 1, false, [](const ChangeScope& s) {
        const auto& t = ItemType::get();
        const auto key = quill::kernel::StorageKey::of("velmorad");
        std::vector<EntityPtr> items;
        items.reserve(kEntities);
        for (int i = 0; i < kEntities; ++i) {
          items.push_back(t.new_(s, [&](EntityBuilder::Target& b) {
            b.set(t.name, "name " + std::to_string(i));
            b.set(t.tags, {"a", "b"});
            if (i > 0)
              b.set(t.parent, std::optional<std::shared_ptr<const Item>>(
                                  std::static_pointer_cast<const Item>(items[i / 2])));
            b.set(Durable().StorageKeyAttr, std::optional<quill::kernel::StorageKeyPtr>(key));
          }));
        }
      }).dbAfter;
  return db;
}

// The daemon's restore takes the snapshot it read (its entities go once created); the apply bench
// applies one snapshot again and again.
template <class Snapshot>
std::shared_ptr<const DB> Applied(Snapshot&& snapshot, const std::filesystem::path& path) {
  return ChangeFuncs::change(Schema(), 1, false,
                             [&](const ChangeScope& s) {
                               SnapshotStorageFuncs::applySnapshot(s.context(), std::forward<Snapshot>(snapshot), path);
                             })
      .dbAfter;
}

}  // namespace app::daemon::tendril::bench
