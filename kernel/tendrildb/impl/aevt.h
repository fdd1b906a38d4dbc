#pragma once
// AEVT: every datom of a partition, by attribute, then entity, then value (see tries.h for the shapes).

#include "kernel/tendrildb/impl/tries.h"

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tendrildb::impl {

class AEVT {
 public:
  // Attribute id to the attribute's entity trie; a change copies only the path to an attribute it writes.
  using AttributeMap = Trie<EntityTrie>;

  struct AdditionResult;
  struct RemovalResult;

  explicit AEVT(AttributeMap trie) : trie_(std::move(trie)) {}
  static AEVT empty(const Editor& editor) { return AEVT(RadixTrieFuncs::emptyRoot<EntityTrie>(editor)); }

  AdditionResult add(const Editor& editor, EID eid, Attribute attribute, const Value& valueToAdd, TX tx) const;
  // An entity's entry as the entity trie keeps it.
  using EntityLeaf = RadixTrieNode<AevtEntry>::Entry;
  // The entity trie of the attribute with every entry put in one pass; the entries are taken over.
  AEVT withEntities(const Editor& editor, Attribute attribute, std::span<EntityLeaf> entries) const;
  // An entity's entry (null: none yet) with (value, tx) asserted, or none when it holds the value
  // already; a single-valued entry gives the value it displaced. Owned containers change in place.
  static std::optional<AevtEntry> withAssertion(const Editor& editor, Schema s, const AevtEntry* entry,
                                                const Value& value, TX tx, std::optional<Versioned>& displaced);
  // Cardinality-one attributes lose whatever single value the entity holds.
  RemovalResult remove(const Editor& editor, EID eid, Attribute attribute, const Value& value) const;

  std::optional<TX> contains(EID eid, Attribute attribute, const Value& value) const;
  std::optional<Versioned> getOne(EID eid, Attribute attribute) const;
  bool entityExists(EID eid) const;
  bool entitiesExist(std::span<const EID> eids) const;
  // The entity trie of an attribute, or null.
  const EntityTrie* entities(Attribute attribute) const;

  const AttributeMap& trie() const { return trie_; }
  std::string toString() const;
  bool operator==(const AEVT& other) const { return trie_ == other.trie_; }

 private:
  template <class F>
  AEVT Updated(const Editor& editor, Attribute attribute, EID eid, bool removal, F&& f) const;

  AttributeMap trie_;
};

struct AEVT::AdditionResult {
  AEVT aevt;
  // The value a cardinality-one addition displaced, with the tx under which it was asserted.
  std::optional<Versioned> removedValue;
  bool added = false;
  std::string toString() const;
};

struct AEVT::RemovalResult {
  AEVT aevt;
  // The tx of the removed datom, and (for cardinality one) the value that was stored.
  std::optional<TX> removed;
  std::optional<Value> removedValue;
  std::string toString() const;
};

// Calls f(value, tx) for each value that an entity's entry holds, in trie or map order.
template <class F>
void ForEachValue(const AevtEntry& entry, F&& f) {
  if (const auto* v = std::get_if<Versioned>(&entry)) {
    f(*v->x, v->tx);
  } else if (const auto* e = std::get_if<VersionedEID>(&entry)) {
    f(Value(e->eid), e->tx);
  } else if (const auto* slice = std::get_if<ValueSlice::Ptr>(&entry)) {
    for (const auto& [value, tx] : (*slice)->items()) f(value, tx);
  } else if (const auto* map = std::get_if<std::shared_ptr<ValueTxMap>>(&entry)) {
    (*map)->forEach([&f](const Value& value, TX tx) { f(value, tx); });
  } else {
    ForEach(std::get<TxTrie>(entry), [&f](int32_t ref, TX tx) { f(Value(ref), tx); });
  }
}

}  // namespace tendrildb::impl
