/*
 * Indexes references backwards: the trie is keyed by the entity referred to, and each key leads to
 * a map from attribute to the referring entities. A unique attribute stores a single VersionedEID
 * there, any other a trie from entity id to tx. Edits run as callbacks of RadixTrieFuncs::update,
 * while lookups go through referrers.
 */
#include "tendrildb/impl/vaet.h"

namespace tendrildb::impl {

using AttrMapPtr = std::shared_ptr<VaetAttributeMap>;

// If entity 5 refers to 9, the entry is filed under key 9 with 5 as the referrer.
VAET VAET::add(const Editor& editor, EID eid, Attribute attribute, EID value, TX tx) const {
  const bool unique = attribute.schema().unique();
  return VAET(RadixTrieFuncs::update(trie_, &editor, value, [&](const AttrMapPtr* m) -> std::optional<AttrMapPtr> {
    if (m == nullptr) {
      return VaetAttributeMap::keyValue(
          editor, attribute.attr,
          unique ? VaetEntry(VersionedEID{eid, tx}) : VaetEntry(RadixTrieFuncs::put(EmptyTrie<TX>(), &editor, eid, tx)));
    }
    auto mm = (*m)->maybeForked(editor);
    const VaetEntry* held = mm->get(attribute.attr);
    if (unique) {
      const VaetEntry entry(VersionedEID{eid, tx});
      return mm->replaceKey(attribute.attr, held, &entry);
    }
    const TxTrie s = held ? std::get<TxTrie>(*held) : EmptyTrie<TX>();
    const VaetEntry entry(RadixTrieFuncs::put(s, &editor, eid, tx));
    return mm->replaceKey(attribute.attr, held, &entry);
  }));
}

VAET VAET::remove(const Editor& editor, EID eid, Attribute attribute, EID value) const {
  const bool unique = attribute.schema().unique();
  return VAET(RadixTrieFuncs::update(trie_, &editor, value, [&](const AttrMapPtr* m) -> std::optional<AttrMapPtr> {
    if (m == nullptr) return std::nullopt;
    const VaetEntry* found = (*m)->get(attribute.attr);
    // Tested before forking, so a removal that finds no entry copies no map.
    if (found == nullptr) return *m;
    auto mm = (*m)->maybeForked(editor);
    const VaetEntry* held = mm->get(attribute.attr);
    // As the eid is not compared, a unique reference must be removed before its new referrer is
    // added.
    if (unique) return mm->replaceKey(attribute.attr, held, nullptr);
    TxTrie rest = RadixTrieFuncs::remove(std::get<TxTrie>(*held), &editor, eid);
    if (HoldsNoKeys(rest)) return mm->replaceKey(attribute.attr, held, nullptr);
    const VaetEntry entry(std::move(rest));
    return mm->replaceKey(attribute.attr, held, &entry);
  }));
}

const VaetAttributeMap* VAET::referrers(EID value) const {
  const AttrMapPtr* m = RadixTrieFuncs::get(trie_, value);
  return m ? m->get() : nullptr;
}

std::optional<VersionedEID> VAET::lookupUnique(EID value, Attribute attribute) const {
  const VaetAttributeMap* m = referrers(value);
  if (m == nullptr) return std::nullopt;
  const VaetEntry* entry = m->get(attribute.attr);
  if (entry == nullptr) return std::nullopt;
  // Throws std::bad_variant_access for an attribute whose entries are tries.
  return std::get<VersionedEID>(*entry);
}

}  // namespace tendrildb::impl
