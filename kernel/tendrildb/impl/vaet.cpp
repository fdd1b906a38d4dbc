/*
 * Keeps references findable from the entity they point at, in a persistent trie of editor-owned
 * attribute maps. Each change gives a new VAET: it finds the map of the referenced entity, forks
 * it unless the editor owns it, and stores an entry whose shape follows the uniqueness of the
 * attribute. That shape has to stay the same between writing and reading, because the entries are
 * unpacked without a test. Bulk addition groups the references first, so that each map is put into
 * the trie once.
 */
#include "kernel/tendrildb/impl/vaet.h"

#include <algorithm>

namespace tendrildb::impl {

using AttrMapPtr = std::shared_ptr<VaetAttributeMap>;

VAET VAET::add(const Editor& editor, EID eid, Attribute attribute, EID value, TX tx) const {
  const bool unique = attribute.schema().unique();
  return VAET(RadixTrieFuncs::update(trie_, &editor, value, [&](const AttrMapPtr* m) -> std::optional<AttrMapPtr> {
    if (m == nullptr) {
      return VaetAttributeMap::keyValue(
          editor, attribute.attr,
          unique ? VaetEntry(VersionedEID{eid, tx}) : VaetEntry(RadixTrieFuncs::put(EmptyTrie<TX>(), &editor, eid, tx)));
    }
    // The entry is read after the fork, so that it points into the map that is about to change. A
    // map owned by another editor keeps its own table, and holders of that map do not see the
    // change.
    auto mm = (*m)->maybeForked(editor);
    const VaetEntry* held = mm->get(attribute.attr);
    if (unique) {
      const VaetEntry entry(VersionedEID{eid, tx});
      return mm->replaceKey(attribute.attr, held, &entry);
    }
    // An entry written while the attribute was unique holds no trie, and std::get would throw
    // std::bad_variant_access.
    const TxTrie s = held ? std::get<TxTrie>(*held) : EmptyTrie<TX>();
    const VaetEntry entry(RadixTrieFuncs::put(s, &editor, eid, tx));
    return mm->replaceKey(attribute.attr, held, &entry);
  }));
}

VAET VAET::addAll(const Editor& editor, Attribute attribute, std::vector<Reference> references) const {
  const bool unique = attribute.schema().unique();
  const auto byValue = [](const Reference& a, const Reference& b) { return a.value < b.value; };
  // The sort has to be stable, since the last reference of a run wins. Entities 1, 2 and 3
  // referring to 7, 5 and 7 give the runs 5: {2} and 7: {1, 3}, and a unique attribute then keeps
  // 3 for 7.
  if (!std::is_sorted(references.begin(), references.end(), byValue)) {
    std::stable_sort(references.begin(), references.end(), byValue);
  }
  std::vector<std::pair<int32_t, AttrMapPtr>> maps;
  std::vector<std::pair<int32_t, TX>> referring;  // of one referenced entity at a time
  for (size_t first = 0; first < references.size();) {
    const EID value = references[first].value;
    size_t last = first;
    referring.clear();
    for (; last < references.size() && references[last].value == value; ++last) {
      referring.emplace_back(references[last].eid, references[last].tx);
    }
    const AttrMapPtr* m = RadixTrieFuncs::get(trie_, value);
    const VaetEntry* held = m ? (*m)->get(attribute.attr) : nullptr;
    // A unique reference names the entity written last; of the others, each keeps its last tx.
    const VaetEntry entry = unique ? VaetEntry(VersionedEID{references[last - 1].eid, references[last - 1].tx})
                                   : VaetEntry(RadixTrieFuncs::putAllLeaves<TX>(
                                         held ? std::get<TxTrie>(*held) : EmptyTrie<TX>(), &editor, std::span(referring)));
    if (m == nullptr) {
      maps.emplace_back(value, VaetAttributeMap::keyValue(editor, attribute.attr, entry));
    } else {
      auto mm = (*m)->maybeForked(editor);
      // The entry is looked up again because a fork has its own table, while the earlier pointer
      // leads into the map still held by the trie.
      maps.emplace_back(value, mm->replaceKey(attribute.attr, mm->get(attribute.attr), &entry));
    }
    first = last;
  }
  return VAET(RadixTrieFuncs::putAll(trie_, &editor, std::move(maps)));
}

VAET VAET::remove(const Editor& editor, EID eid, Attribute attribute, EID value) const {
  const bool unique = attribute.schema().unique();
  return VAET(RadixTrieFuncs::update(trie_, &editor, value, [&](const AttrMapPtr* m) -> std::optional<AttrMapPtr> {
    if (m == nullptr) return std::nullopt;
    const VaetEntry* found = (*m)->get(attribute.attr);
    // With nothing to remove, the map is handed back before any fork, so no table is copied.
    if (found == nullptr) return *m;
    auto mm = (*m)->maybeForked(editor);
    const VaetEntry* held = mm->get(attribute.attr);
    if (unique) return mm->replaceKey(attribute.attr, held, nullptr);
    TxTrie rest = RadixTrieFuncs::remove(std::get<TxTrie>(*held), &editor, eid);
    // An empty trie is not stored: when the last referring entity goes, the attribute goes with
    // it, and replaceKey answers null if that was the last attribute of the map.
    if (HoldsNoKeys(rest)) return mm->replaceKey(attribute.attr, held, nullptr);
    const VaetEntry entry(std::move(rest));
    return mm->replaceKey(attribute.attr, held, &entry);
  }));
}

// The pointer is borrowed from the trie and does not keep the map alive.
const VaetAttributeMap* VAET::referrers(EID value) const {
  const AttrMapPtr* m = RadixTrieFuncs::get(trie_, value);
  return m ? m->get() : nullptr;
}

std::optional<VersionedEID> VAET::lookupUnique(EID value, Attribute attribute) const {
  const VaetAttributeMap* m = referrers(value);
  if (m == nullptr) return std::nullopt;
  const VaetEntry* entry = m->get(attribute.attr);
  if (entry == nullptr) return std::nullopt;
  return std::get<VersionedEID>(*entry);
}

}  // namespace tendrildb::impl
