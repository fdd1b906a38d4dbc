#pragma once
// The entity type of the change benchmarks: a unique key, a title, an indexed group, tags and a
// reference to a parent item.

#include "kernel/tendrildb/change.h"

#include <memory>
#include <string>

namespace tendrildb::bench {

struct Item final : Entity {
  EID id;
  explicit Item(EID e) : id(e) {}
  EID eid() const override { return id; }
};

class ItemType final : public EntityType {
 public:
  ItemType() : EntityType("bench.Item", "bench", ReifyAs<Item>()) {}
  const RequiredAttr<std::string>& key = requiredValue<std::string>("key", ::quill::util::serialization::StringSerializer(), Indexing::UNIQUE);
  const RequiredAttr<std::string>& title = requiredValue<std::string>("title", ::quill::util::serialization::StringSerializer());
  const OptionalAttr<std::string>& group = optionalValue<std::string>("group", ::quill::util::serialization::StringSerializer(), Indexing::INDEXED);
  const ManyAttr<std::string>& tags = manyValues<std::string>("tags", ::quill::util::serialization::StringSerializer());
  const OptionalAttr<std::shared_ptr<const Item>>& parent = optionalRef<Item>("parent");
  static const ItemType& get() {
    static const auto* t = new ItemType();
    return *t;
  }
};

}  // namespace tendrildb::bench
