/*
 * Maps each attribute's values to the entities that hold them. A unique attribute stores one
 * VersionedEID per value, while an indexed one stores a trie from entity to tx, and the schema
 * decides which form is written and read. Changes go through Updated, which hands the attribute's
 * value map to a callback and stores the map it returns. Nothing here checks uniqueness or whether
 * a datom exists; Index settles both before it calls add or remove.
 */
#include "kernel/tendrildb/impl/avet.h"

#include <functional>
#include <unordered_map>

namespace tendrildb::impl {

// f receives the attribute's value map, or null when there is none yet, so each callback has to
// handle null.
template <class F>
AVET AVET::Updated(const Editor& editor, Attribute attribute, F&& f) const {
  const std::shared_ptr<AvetValueMap>* found = RadixTrieFuncs::get(trie_, attribute.attr);
  // A map edited in place leaves the trie as it is; an emptied one (null) leaves it.
  return AVET(RadixTrieFuncs::put(trie_, &editor, attribute.attr, f(found ? *found : nullptr)));
}

AVET AVET::empty(const Editor& editor) {
  return AVET(RadixTrieFuncs::emptyRoot<std::shared_ptr<AvetValueMap>>(editor));
}

AVET AVET::add(const Editor& editor, EID eid, Attribute attribute, const Value& value, TX tx) const {
  // A unique value has one slot, so putting it again replaces the entity stored there.
  if (attribute.schema().unique()) {
    return Updated(editor, attribute, [&](const std::shared_ptr<AvetValueMap>& m) {
      const AvetEntry entry(VersionedEID{eid, tx});
      return m ? m->put(editor, value, entry) : AvetValueMap::keyValue(editor, value, entry);
    });
  }
  return Updated(editor, attribute, [&](const std::shared_ptr<AvetValueMap>& m) {
    if (!m) return AvetValueMap::keyValue(editor, value, AvetEntry(RadixTrieFuncs::put(EmptyTrie<TX>(), &editor, eid, tx)));
    // The fork comes before the lookup because held must point into the map that replaceKey
    // changes, not into the one it was forked from.
    auto mm = m->maybeForked(editor);
    const AvetEntry* held = mm->get(value);
    const TxTrie s = held ? std::get<TxTrie>(*held) : EmptyTrie<TX>();
    const AvetEntry updated(RadixTrieFuncs::put(s, &editor, eid, tx));
    return mm->replaceKey(value, held, &updated);
  });
}

namespace {

// The additions of one value, in their order.
struct ValueGroup {
  // Points at the caller's value, so a group is usable only while the additions' values live.
  const Value* value;
  std::vector<std::pair<int32_t, TX>> entities;
};

// The additions grouped by value, in order of each value's first addition. Neighbours often share a
// value, so one is compared with the group before it ahead of any hashing.
std::vector<ValueGroup> GroupedByValue(const std::vector<AVET::Addition>& additions) {
  std::vector<ValueGroup> groups;
  // The keys are references, but hashing and equality work on the values themselves, so equal
  // values at different addresses share a group and none is copied.
  std::unordered_map<std::reference_wrapper<const Value>, size_t, ValueHasher, std::equal_to<Value>> found;
  size_t last = 0;
  for (const AVET::Addition& a : additions) {
    // For values A, A, B, A the second A matches the last group without hashing, B opens group 1,
    // and the final A is found in the table and goes back to group 0.
    if (groups.empty() || !(*groups[last].value == *a.value)) {
      const auto [it, fresh] = found.try_emplace(std::cref(*a.value), groups.size());
      if (fresh) groups.push_back(ValueGroup{a.value, {}});
      last = it->second;
    }
    groups[last].entities.emplace_back(a.eid, a.tx);
  }
  return groups;
}

}  // namespace

// Builds the finished entry for each value first and then merges them into the value map in a
// single call. The old map is only read while the entries are being built.
AVET AVET::addAll(const Editor& editor, Attribute attribute, const std::vector<Addition>& additions) const {
  if (additions.empty()) return *this;
  std::vector<AvetValueMap::Map::Entry> entries;
  if (attribute.schema().unique()) {
    entries.reserve(additions.size());
    for (const Addition& a : additions) entries.emplace_back(*a.value, AvetEntry(VersionedEID{a.eid, a.tx}));
  } else {
    // Each value's entity trie is merged once, with what the value held before.
    const AvetValueMap* held = values(attribute);
    for (ValueGroup& g : GroupedByValue(additions)) {
      const AvetEntry* before = held ? held->get(*g.value) : nullptr;
      const TxTrie& entities = before ? std::get<TxTrie>(*before) : EmptyTrie<TX>();
      entries.emplace_back(*g.value, AvetEntry(RadixTrieFuncs::putAll(entities, &editor, std::move(g.entities))));
    }
  }
  return Updated(editor, attribute,
                 [&](const std::shared_ptr<AvetValueMap>& m) { return AvetValueMap::putAll(m, editor, std::move(entries)); });
}

// For a unique attribute the value alone picks the entry and eid is not compared, so the caller
// must know that this entity holds the value. Index::remove asks AEVT first.
AVET AVET::remove(const Editor& editor, EID eid, Attribute attribute, const Value& value) const {
  if (attribute.schema().unique()) {
    return Updated(editor, attribute, [&](const std::shared_ptr<AvetValueMap>& m) -> std::shared_ptr<AvetValueMap> {
      if (!m) return nullptr;
      return m->remove(editor, value);
    });
  }
  return Updated(editor, attribute, [&](const std::shared_ptr<AvetValueMap>& m) -> std::shared_ptr<AvetValueMap> {
    if (!m) return nullptr;
    auto mm = m->maybeForked(editor);
    const AvetEntry* held = mm->get(value);
    if (held == nullptr) return mm;
    TxTrie rest = RadixTrieFuncs::remove(std::get<TxTrie>(*held), &editor, eid);
    // A null replacement drops the value, so no value stays in the map with an empty entity trie.
    if (HoldsNoKeys(rest)) return mm->replaceKey(value, held, nullptr);
    const AvetEntry updated(std::move(rest));
    return mm->replaceKey(value, held, &updated);
  });
}

const AvetValueMap* AVET::values(Attribute attribute) const {
  const auto* m = RadixTrieFuncs::get(trie_, attribute.attr);
  return m ? m->get() : nullptr;
}

// The entry is read as a VersionedEID; for an attribute that is not unique it holds a trie and
// std::get would throw.
std::optional<VersionedEID> AVET::lookupUnique(Attribute attribute, const Value& value) const {
  const AvetValueMap* m = values(attribute);
  if (m == nullptr) return std::nullopt;
  const AvetEntry* entry = m->get(value);
  if (entry == nullptr) return std::nullopt;
  return std::get<VersionedEID>(*entry);
}

}  // namespace tendrildb::impl
