#pragma once
// RecentKeys: a value for each of the few distinct keys (attribute keys, type idents) of a snapshot's
// entities. Entities list much the same keys in much the same order, so a look-up starts after the key
// found last and is usually one comparison. Keys are held by pointer: they must outlive the table.
//
// A snapshot read in parts holds one copy of each ident per part: the copies a key was found by are
// kept with it, so that a later look-up by one of them compares addresses, not texts. The parts' entities
// come part after part, so the copy found by last is tried first.

#include "kernel/durable/durable.h"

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
      if (e.texts.size() < kMostCopies) e.texts.push_back(text);
      return Found(e);
    }
    return nullptr;
  }

  // Adds `key`, which find did not give; the reference lasts until the next add.
  V& add(const K& key, V value) {
    entries_.push_back(Entry{&key, std::move(value), {&Ident(key).str()}});
    hint_ = entries_.size();
    return entries_.back().value;
  }

 private:
  // The most copies kept with a key: more than a snapshot has parts; keys whose every entity has copies of
  // its own are compared by text.
  static constexpr size_t kMostCopies = 16;

  struct Entry {
    const K* key;
    V value;
    std::vector<const std::string*> texts;  // the ident copies the key was found by, in that order
  };

  static const SharedIdent& Ident(const Attr& key) { return key.ident; }
  static const SharedIdent& Ident(const SharedIdent& key) { return key; }
  static bool SameRest(const Attr& a, const Attr& b) { return a.schema == b.schema; }
  static bool SameRest(const SharedIdent&, const SharedIdent&) { return true; }

  static bool Knows(const Entry& e, const std::string* text, const K& key) {
    for (auto c = e.texts.rbegin(); c != e.texts.rend(); ++c) {
      if (*c == text) return SameRest(*e.key, key);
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
