#include "tendrildb/impl/unique_holders.h"

namespace tendrildb::impl {

namespace {

// The scope of a value that the partitions of a pool share; a partition's own is its number.
constexpr int32_t kPoolScope = -1;

}  // namespace

size_t UniqueHolders::ValueKeyHash::operator()(const ValueKey& k) const {
  return (static_cast<size_t>(static_cast<uint32_t>(k.attribute)) * 31u + static_cast<uint32_t>(k.scope)) * 31u +
         static_cast<uint32_t>(k.value.Hash());
}

size_t UniqueHolders::EntityKeyHash::operator()(const std::pair<EID, int32_t>& k) const {
  return (static_cast<size_t>(static_cast<uint32_t>(k.first)) << 32) ^ static_cast<uint32_t>(k.second);
}

std::optional<EID>& UniqueHolders::holderOf(EID eid, Attribute attribute, const Value& value) {
  const int32_t scope = pool_ ? kPoolScope : PartitionOf(eid);
  auto [it, fresh] = holders_.try_emplace(ValueKey{scope, attribute.attr, value});
  if (fresh) {
    const std::span<const int32_t> partitions = pool_ ? std::span<const int32_t>(*pool_) : std::span(&scope, 1);
    if (const auto r = IndexFuncs::lookupUnique(index_, attribute, value, partitions)) it->second = r->eid;
  }
  return it->second;
}

std::optional<Value>& UniqueHolders::heldBy(EID eid, Attribute attribute) {
  auto [it, fresh] = held_.try_emplace(std::pair(eid, attribute.attr));
  if (fresh) {
    if (const auto v = index_.partition(PartitionOf(eid)).aevt.getOne(eid, attribute)) it->second = v->x;
  }
  return it->second;
}

bool UniqueHolders::assign(EID eid, Attribute attribute, const Value& value) {
  auto& holder = holderOf(eid, attribute, value);
  if (holder && *holder != eid) return false;
  if (!attribute.schema().isMany()) {
    auto& current = heldBy(eid, attribute);
    if (current && !(*current == value)) {
      const Value old = *current;  // displaced, which frees it for others
      holderOf(eid, attribute, old).reset();
    }
    current = value;
  }
  holderOf(eid, attribute, value) = eid;
  return true;
}

void UniqueHolders::retract(EID eid, Attribute attribute, const Value& value) {
  auto& holder = holderOf(eid, attribute, value);
  if (holder == eid) holder.reset();
  if (!attribute.schema().isMany()) {
    auto& current = heldBy(eid, attribute);
    if (current && *current == value) current.reset();
  }
}

}  // namespace tendrildb::impl
