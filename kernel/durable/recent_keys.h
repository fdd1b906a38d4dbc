#pragma once
// RecentKeys: a value for each of the few distinct keys (attribute keys, type idents) of a snapshot's
// entities. Entities list much the same keys in much the same order, so a look-up starts after the key
// found last and is usually one comparison. Keys are held by pointer: they must outlive the table.
//
// A snapshot read in parts holds one copy of each ident per part: the copies a key was found by are
// kept with it, so that a later look-up by one of them compares addresses, not texts.

#include "kernel/durable/durable.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace quill::kernel {

template <class V, class K = Attr>
class RecentKeys {
 public:
  // The value of `key`, or null.
  V* find(const K& key) {
    const std::string* text = &Ident(key).str();
    for (size_t n = 0; n < entries_.size(); ++n) {
      Entry& e = entries_[(hint_ + n) % entries_.size()];
      if (Knows(e, text, key)) return Found(e);
    }
    for (size_t n = 0; n < entries_.size(); ++n) {
      Entry& e = entries_[(hint_ + n) % entries_.size()];
      if (!(*e.key == key)) continue;
      if (e.copies < e.texts.size()) e.texts[e.copies++] = text;
      return Found(e);
    }
    return nullptr;
  }

  // Adds `key`, which find did not give; the reference lasts until the next add.
  V& add(const K& key, V value) {
    entries_.push_back(Entry{&key, std::move(value), {&Ident(key).str()}, 1});
    hint_ = entries_.size();
    return entries_.back().value;
  }

 private:
  struct Entry {
    const K* key;
    V value;
    std::array<const std::string*, 4> texts;  // the ident copies the key was found by
    size_t copies;
  };

  static const SharedIdent& Ident(const Attr& key) { return key.ident; }
  static const SharedIdent& Ident(const SharedIdent& key) { return key; }
  static bool SameRest(const Attr& a, const Attr& b) { return a.schema == b.schema; }
  static bool SameRest(const SharedIdent&, const SharedIdent&) { return true; }

  static bool Knows(const Entry& e, const std::string* text, const K& key) {
    for (size_t c = 0; c < e.copies; ++c) {
      if (e.texts[c] == text) return SameRest(*e.key, key);
    }
    return false;
  }
  V* Found(Entry& e) {
    hint_ = static_cast<size_t>(&e - entries_.data()) + 1;
    return &e.value;
  }

  std::vector<Entry> entries_;
  size_t hint_ = 0;
};

}  // namespace quill::kernel
