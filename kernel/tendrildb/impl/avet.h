#pragma once
// AVET: the datoms of indexed and unique value attributes of a partition, by attribute, then value,
// then entity. A unique value names one entity: the one written last.

#include "kernel/tendrildb/impl/tries.h"

#include <optional>
#include <string>
#include <vector>

namespace tendrildb::impl {

class AVET {
 public:
  // Attribute id to the attribute's value map; a change copies only the path to an attribute it writes.
  using AttributeMap = Trie<std::shared_ptr<AvetValueMap>>;

  explicit AVET(AttributeMap trie) : trie_(std::move(trie)) {}
  static AVET empty(const Editor& editor);

  AVET add(const Editor& editor, EID eid, Attribute attribute, const Value& valueToAdd, TX tx) const;
  // As add of each (entity, value, tx) in turn; the value map takes them in one pass, and each value's
  // entity trie its own.
  struct Addition {
    EID eid;
    const Value* value;
    TX tx;
  };
  AVET addAll(const Editor& editor, Attribute attribute, const std::vector<Addition>& additions) const;
  AVET remove(const Editor& editor, EID eid, Attribute attribute, const Value& value) const;
  // Asked for unique attributes only.
  std::optional<VersionedEID> lookupUnique(Attribute attribute, const Value& value) const;
  // The value map of an attribute, or null.
  const AvetValueMap* values(Attribute attribute) const;

  const AttributeMap& trie() const { return trie_; }
  std::string toString() const { return "AVET(trie=" + IdentityText("RadixTrieNode", trie_.get()) + ")"; }
  bool operator==(const AVET& other) const { return trie_ == other.trie_; }

 private:
  template <class F>
  AVET Updated(const Editor& editor, Attribute attribute, F&& f) const;

  AttributeMap trie_;
};

}  // namespace tendrildb::impl
