/*
 * Replays assertions and retractions of unique values in two hash maps and leaves the index
 * unchanged. assign and retract reach the maps through holderOf and heldBy, which read the index
 * when a key is first asked for and answer from the map afterwards, so later operations see the
 * effect of earlier ones. For a single-valued attribute both maps have to change together, as one
 * names the holder of a value and the other the value of that holder. surelyFree keeps no state
 * and answers for a whole run at once.
 */
#include "kernel/tendrildb/impl/unique_holders.h"

#include "kernel/radixTrie/radix_trie.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tendrildb::impl {

namespace {

// The scope of a value that the partitions of a pool share; a partition's own is its number.
constexpr int32_t kPoolScope = -1;

}  // namespace

size_t UniqueHolders::ValueKeyHash::operator()(const ValueKey& k) const {
  return (static_cast<size_t>(static_cast<uint32_t>(k.attribute)) * 31u + static_cast<uint32_t>(k.scope)) * 31u +
         static_cast<uint32_t>(k.value.Hash());
}

// With a 64-bit size_t the entity fills the high half and the attribute the low half, so different
// pairs never share a hash: entity 2 with attribute 5 gives 0x200000005.
size_t UniqueHolders::EntityKeyHash::operator()(const std::pair<EID, int32_t>& k) const {
  return (static_cast<size_t>(static_cast<uint32_t>(k.first)) << 32) ^ static_cast<uint32_t>(k.second);
}

std::optional<EID>& UniqueHolders::holderOf(EID eid, Attribute attribute, const Value& value) {
  const int32_t scope = pool_ ? kPoolScope : PartitionOf(eid);
  auto [it, fresh] = holders_.try_emplace(ValueKey{scope, attribute.attr, value});
  // An empty answer from the index stays in the map too, so a value found free is not looked up
  // again.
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
    // If the entity holds "a" and now asserts "b", the holder of "a" is cleared, "b" becomes the
    // held value, and the entity is then entered as holder of "b".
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

bool UniqueHolders::surelyFree(const Index& index, const std::optional<PartitionList>& pool,
                               std::span<const Assignment> assignments) {
  const auto scopeOf = [&pool](const Assignment& a) { return pool ? kPoolScope : PartitionOf(a.eid); };
  // Equal values have equal hashes, so any two that meet sit in one run of equal hashes: the assignments
  // are sorted as one word each (the hash above the place), digit by digit.
  std::vector<uint64_t> words;
  words.reserve(assignments.size());
  for (size_t i = 0; i < assignments.size(); ++i) {
    // Hash 5 at place 3 becomes 0x500000003; casting a word to 32 bits later gives the place back.
    words.push_back(uint64_t{static_cast<uint32_t>(assignments[i].value->Hash())} << 32 | i);
  }
  quill::radixTrie::detail::SortWords(words);
  for (size_t first = 0; first < words.size();) {
    size_t last = first + 1;
    while (last < words.size() && words[last] >> 32 == words[first] >> 32) ++last;
    for (size_t i = first; i < last; ++i) {
      const Assignment& a = assignments[static_cast<uint32_t>(words[i])];
      for (size_t j = i + 1; j < last; ++j) {
        const Assignment& b = assignments[static_cast<uint32_t>(words[j])];
        // The entities are not compared, so one entity asserting the same value twice also gives
        // false here, although assign would accept it.
        if (a.attribute == b.attribute && scopeOf(a) == scopeOf(b) && *a.value == *b.value) return false;
      }
    }
    first = last;
  }
  for (const Assignment& a : assignments) {
    const int32_t scope = scopeOf(a);
    const std::span<const int32_t> partitions = pool ? std::span<const int32_t>(*pool) : std::span(&scope, 1);
    const auto holder = IndexFuncs::lookupUnique(index, a.attribute, *a.value, partitions);
    // A holder that an earlier assignment of the run would displace still counts here, which is
    // one more case left to the ordered check.
    if (holder && holder->eid != a.eid) return false;
  }
  return true;
}

}  // namespace tendrildb::impl
