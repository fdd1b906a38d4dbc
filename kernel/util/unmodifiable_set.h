#pragma once
// UnmodifiableSet: a read-only view of a set. Reads pass through to the set it shows (and so reflect
// its later changes); every changing operation fails with UnsupportedOperationException.

#include "kernel/base/errors.h"

#include <cstdint>
#include <iterator>
#include <vector>

namespace quill::util {

template <class Set>
class UnmodifiableSet {
 public:
  using value_type = std::remove_cvref_t<decltype(*std::declval<const Set&>().begin())>;

  explicit UnmodifiableSet(const Set& shown) : shown_(&shown) {}

  bool contains(const value_type& e) const { return shown_->contains(e); }
  template <class Range>
  bool containsAll(const Range& elements) const {
    for (const auto& e : elements) {
      if (!shown_->contains(e)) return false;
    }
    return true;
  }
  bool isEmpty() const { return size() == 0; }
  int32_t size() const { return static_cast<int32_t>(shown_->size()); }

  [[noreturn]] bool add(const value_type&) { throw UnsupportedOperationException(); }
  template <class Range>
  [[noreturn]] bool addAll(const Range&) {
    throw UnsupportedOperationException();
  }
  [[noreturn]] bool remove(const value_type&) { throw UnsupportedOperationException(); }

  // Java-style iterator whose remove fails.
  class Iterator {
   public:
    explicit Iterator(const Set& set) : at_(set.begin()), end_(set.end()) {}
    bool hasNext() const { return at_ != end_; }
    value_type next() {
      if (at_ == end_) throw NoSuchElementException();
      value_type v = *at_;
      ++at_;
      return v;
    }
    [[noreturn]] void remove() { throw UnsupportedOperationException(); }

   private:
    decltype(std::declval<const Set&>().begin()) at_;
    decltype(std::declval<const Set&>().end()) end_;
  };
  Iterator iterator() const { return Iterator(*shown_); }
  auto begin() const { return shown_->begin(); }
  auto end() const { return shown_->end(); }

  std::vector<value_type> toArray() const {
    std::vector<value_type> out;
    for (const auto& e : *shown_) out.push_back(e);
    return out;
  }

 private:
  const Set* shown_;
};

}  // namespace quill::util
