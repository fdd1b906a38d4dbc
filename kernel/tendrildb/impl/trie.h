#pragma once
// The radix trie as the index uses it.

#include "kernel/radixTrie/radix_trie.h"
#include "kernel/tendrildb/datom.h"

#include <memory>
#include <type_traits>

namespace tendrildb::impl {

template <class V>
using Trie = quill::radixTrie::RadixTrie<V>;
namespace RadixTrieFuncs = quill::radixTrie::RadixTrieFuncs;
using quill::radixTrie::RadixTrieNode;
using quill::radixTrie::RadixTrieReduceDecision;

template <class V>
const Trie<V>& EmptyTrie() {
  return RadixTrieNode<V>::EMPTY();
}

template <class V>
bool HoldsNoKeys(const Trie<V>& trie) {
  return trie->dataMap() == 0 && trie->collisionsMap() == 0;
}

// Visits every entry in trie order.
template <class V, class F>
void ForEach(const Trie<V>& trie, F&& f) {
  trie->reduce([&f](int32_t key, const V& value) {
    f(key, value);
    return RadixTrieReduceDecision{true};
  });
}

// Between the database's reduce decision and the trie's; both keep the go-on or stop flag.
struct RadixTrieReducibleFuncs {
  static RadixTrieReduceDecision asRadixTrieReduceDecision(ReduceDecision d) { return {d.continueReduce}; }
  static ReduceDecision asReduceDecision(RadixTrieReduceDecision d) { return {d.continueReduce}; }
};

}  // namespace tendrildb::impl
