#pragma once
// VAET: the reference datoms of a partition, by referenced entity, then attribute, then referring
// entity. A unique reference names one referring entity: the one written last.

#include "kernel/tendrildb/impl/tries.h"

#include <optional>
#include <string>
#include <vector>

namespace tendrildb::impl {

class VAET {
 public:
  using Root = Trie<std::shared_ptr<VaetAttributeMap>>;

  explicit VAET(Root trie) : trie_(std::move(trie)) {}
  static VAET empty() { return VAET(EmptyTrie<std::shared_ptr<VaetAttributeMap>>()); }

  VAET add(const Editor& editor, EID eid, Attribute attribute, EID value, TX tx) const;
  // A reference of a bulk addition: `eid` refers to `value`, asserted at tx.
  struct Reference {
    EID value;
    EID eid;
    TX tx;
  };
  // As add of each reference in turn, with each referenced entity's entry built once.
  VAET addAll(const Editor& editor, Attribute attribute, std::vector<Reference> references) const;
  VAET remove(const Editor& editor, EID eid, Attribute attribute, EID value) const;
  std::optional<VersionedEID> lookupUnique(EID value, Attribute attribute) const;
  // The attributes that refer to `value`, or null.
  const VaetAttributeMap* referrers(EID value) const;

  const Root& trie() const { return trie_; }
  std::string toString() const { return "VAET(trie=" + IdentityText("RadixTrieNode", trie_.get()) + ")"; }
  bool operator==(const VAET& other) const { return trie_ == other.trie_; }

 private:
  Root trie_;
};

}  // namespace tendrildb::impl
