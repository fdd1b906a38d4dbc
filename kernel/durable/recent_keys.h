#pragma once
// RecentKeys: a value for each of the few distinct keys (attribute keys, type idents) of a snapshot's
// entities. Entities list much the same keys in much the same order, so a look-up starts after the key
// found last and is usually one comparison. Keys are held by pointer: they must outlive the table.

#include "kernel/durable/durable.h"

#include <utility>
#include <vector>

namespace quill::kernel {

template <class V, class K = Attr>
class RecentKeys {
 public:
  // The value of `key`, or null.
  V* find(const K& key) {
    for (size_t n = 0; n < entries_.size(); ++n) {
      const size_t i = (hint_ + n) % entries_.size();
      if (*entries_[i].first == key) {
        hint_ = i + 1;
        return &entries_[i].second;
      }
    }
    return nullptr;
  }

  // Adds `key`, which find did not give; the reference lasts until the next add.
  V& add(const K& key, V value) {
    entries_.emplace_back(&key, std::move(value));
    hint_ = entries_.size();
    return entries_.back().second;
  }

  // In the order first added.
  const std::vector<std::pair<const K*, V>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<const K*, V>> entries_;
  size_t hint_ = 0;
};

}  // namespace quill::kernel
