/*
 * Works out whether a run of assertions and retractions leaves each unique value with at most one
 * holder, without changing the index. Two memos, holders_ and held_, are filled from the index on
 * first use and then updated by assign and retract, so later calls see the effect of earlier ones.
 * surelyFree is a check of a whole batch that needs no memo; when it answers false, the batch can
 * still pass through assign step by step.
 */
#include "tendrildb/impl/unique_holders.h"

#include <algorithm>
#include <tuple>

namespace tendrildb::impl {

namespace {

// The scope of a value that the partitions of a pool share; a partition's own is its number.
constexpr int32_t kPoolScope = -1;

}  // namespace

size_t UniqueHolders::ValueKeyHash::operator()(const ValueKey& k) const {
  return (static_cast<size_t>(static_cast<uint32_t>(k.attribute)) * 31u + static_cast<uint32_t>(k.scope)) * 31u +
         static_cast<uint32_t>(k.value.Hash());
}

// Entity id in the upper 32 bits, attribute in the lower: (2, 3) gives 0x200000003.
size_t UniqueHolders::EntityKeyHash::operator()(const std::pair<EID, int32_t>& k) const {
  return (static_cast<size_t>(static_cast<uint32_t>(k.first)) << 32) ^ static_cast<uint32_t>(k.second);
}

std::optional<EID>& UniqueHolders::holderOf(EID eid, Attribute attribute, const Value& value) {
  const int32_t scope = pool_ ? kPoolScope : PartitionOf(eid);
  auto [it, fresh] = holders_.try_emplace(ValueKey{scope, attribute.attr, value});
  // The index is read only on the first request. A holder that was reset stays in the memo as
  // empty, so a freed value is not found again in the unchanged index.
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

// Order matters: if 5 holds "a", assigning "b" to 5 frees "a" for 7, but assigning "a" to 7 first
// answers false.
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
  // A retraction by an entity that is not the holder leaves the real holder in place.
  if (holder == eid) holder.reset();
  if (!attribute.schema().isMany()) {
    auto& current = heldBy(eid, attribute);
    if (current && *current == value) current.reset();
  }
}

// Errs towards false: the same entity asserting one value twice fails here, though assign accepts
// it.
bool UniqueHolders::surelyFree(const Index& index, const std::optional<PartitionList>& pool,
                               std::span<const Assignment> assignments) {
  struct Keyed {
    int32_t scope;
    int32_t attribute;
    int32_t hash;
    const Assignment* assignment;
  };
  std::vector<Keyed> keys;
  keys.reserve(assignments.size());
  for (const Assignment& a : assignments) {
    keys.push_back({pool ? kPoolScope : PartitionOf(a.eid), a.attribute.attr, a.value->Hash(), &a});
  }
  auto order = [](const Keyed& k) { return std::tuple(k.scope, k.attribute, k.hash); };
  std::sort(keys.begin(), keys.end(), [&](const Keyed& a, const Keyed& b) { return order(a) < order(b); });
  // Equal values have equal hashes, so any two that meet sit in one run of equal keys.
  for (size_t first = 0; first < keys.size();) {
    size_t last = first + 1;
    while (last < keys.size() && order(keys[last]) == order(keys[first])) ++last;
    for (size_t i = first; i < last; ++i) {
      for (size_t j = i + 1; j < last; ++j) {
        if (*keys[i].assignment->value == *keys[j].assignment->value) return false;
      }
    }
    first = last;
  }
  // The batch has no duplicates by now, so only a different holder in the index can conflict.
  for (const Keyed& k : keys) {
    const Assignment& a = *k.assignment;
    const std::span<const int32_t> partitions = pool ? std::span<const int32_t>(*pool) : std::span(&k.scope, 1);
    const auto holder = IndexFuncs::lookupUnique(index, a.attribute, *a.value, partitions);
    if (holder && holder->eid != a.eid) return false;
  }
  return true;
}

}  // namespace tendrildb::impl
