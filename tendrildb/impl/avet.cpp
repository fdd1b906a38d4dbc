/*
 * Keeps, for each attribute, a map from value to the entities that hold it: one VersionedEID per
 * value for a unique attribute, otherwise a trie from entity id to tx. Edits go through Updated,
 * which hands the attribute's current map, or null, to a callback and stores the map it returns.
 * The schema's unique flag picks the entry form on both writes and reads, so it must not change
 * while an attribute has entries. Edits return a new AVET, and the caller must carry on with that
 * one.
 */
#include "tendrildb/impl/avet.h"

namespace tendrildb::impl {

template <class F>
AVET AVET::Updated(const Editor& editor, Attribute attribute, F&& f) const {
  const std::shared_ptr<AvetValueMap>* found = RadixTrieFuncs::get(trie_, attribute.attr);
  // A map edited in place leaves the trie as it is; an emptied one (null) leaves it.
  return AVET(RadixTrieFuncs::put(trie_, &editor, attribute.attr, f(found ? *found : nullptr)));
}

AVET AVET::add(const Editor& editor, EID eid, Attribute attribute, const Value& value, TX tx) const {
  if (attribute.schema().unique()) {
    return Updated(editor, attribute, [&](const std::shared_ptr<AvetValueMap>& m) {
      // A unique value has room for one holder and nothing is checked here: if entity 5 holds the
      // value and 7 is added, only 7 remains.
      const AvetEntry entry(VersionedEID{eid, tx});
      return m ? m->put(editor, value, entry) : AvetValueMap::keyValue(editor, value, entry);
    });
  }
  return Updated(editor, attribute, [&](const std::shared_ptr<AvetValueMap>& m) {
    if (!m) return AvetValueMap::keyValue(editor, value, AvetEntry(RadixTrieFuncs::put(EmptyTrie<TX>(), &editor, eid, tx)));
    // Fork before the lookup, so that held comes from the same map that replaceKey then edits.
    auto mm = m->maybeForked(editor);
    const AvetEntry* held = mm->get(value);
    const TxTrie s = held ? std::get<TxTrie>(*held) : EmptyTrie<TX>();
    const AvetEntry updated(RadixTrieFuncs::put(s, &editor, eid, tx));
    return mm->replaceKey(value, held, &updated);
  });
}

AVET AVET::addAll(const Editor& editor, Attribute attribute, const std::vector<Addition>& additions) const {
  if (!attribute.schema().unique()) {
    AVET out = *this;
    for (const Addition& a : additions) out = out.add(editor, a.eid, attribute, *a.value, a.tx);
    return out;
  }
  if (additions.empty()) return *this;
  std::vector<AvetValueMap::Map::Entry> entries;
  entries.reserve(additions.size());
  for (const Addition& a : additions) entries.emplace_back(*a.value, AvetEntry(VersionedEID{a.eid, a.tx}));
  return Updated(editor, attribute,
                 [&](const std::shared_ptr<AvetValueMap>& m) { return AvetValueMap::putAll(m, editor, std::move(entries)); });
}

AVET AVET::remove(const Editor& editor, EID eid, Attribute attribute, const Value& value) const {
  if (attribute.schema().unique()) {
    return Updated(editor, attribute, [&](const std::shared_ptr<AvetValueMap>& m) -> std::shared_ptr<AvetValueMap> {
      if (!m) return nullptr;
      // The eid is not compared, so the value goes whoever holds it. When a value moves from 5 to
      // 7, remove 5's before adding 7's, or 7's entry is lost.
      return m->remove(editor, value);
    });
  }
  return Updated(editor, attribute, [&](const std::shared_ptr<AvetValueMap>& m) -> std::shared_ptr<AvetValueMap> {
    if (!m) return nullptr;
    auto mm = m->maybeForked(editor);
    const AvetEntry* held = mm->get(value);
    if (held == nullptr) return mm;
    TxTrie rest = RadixTrieFuncs::remove(std::get<TxTrie>(*held), &editor, eid);
    // The last entity takes the value's key with it, so no value stays listed with an empty trie.
    if (HoldsNoKeys(rest)) return mm->replaceKey(value, held, nullptr);
    const AvetEntry updated(std::move(rest));
    return mm->replaceKey(value, held, &updated);
  });
}

const AvetValueMap* AVET::values(Attribute attribute) const {
  const auto* m = RadixTrieFuncs::get(trie_, attribute.attr);
  return m ? m->get() : nullptr;
}

std::optional<VersionedEID> AVET::lookupUnique(Attribute attribute, const Value& value) const {
  const AvetValueMap* m = values(attribute);
  if (m == nullptr) return std::nullopt;
  const AvetEntry* entry = m->get(value);
  if (entry == nullptr) return std::nullopt;
  // std::get throws std::bad_variant_access if the entry is a trie, so call this for unique
  // attributes only.
  return std::get<VersionedEID>(*entry);
}

}  // namespace tendrildb::impl
