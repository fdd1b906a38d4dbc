#pragma once
// UidTable: uid texts to 32-bit numbers, for the hundreds of thousands of uids of a snapshot. One flat
// open-addressed array: a look-up reads one slot and the text it names, not a chain of nodes. The
// table keeps views: the texts must outlive it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::kernel {

class UidTable {
 public:
  // Room for `expected` texts: until more are added, a number stays where it was placed.
  explicit UidTable(size_t expected = 0) { Resize(Capacity(expected)); }

  // The number of `text`, or none.
  std::optional<uint32_t> find(std::string_view text) const {
    if (size_ == 0) return std::nullopt;  // a restore into a database without durable entities
    if (IsLast(text)) return slots_[last_].value;
    const uint64_t hash = Hash(text);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.data == nullptr) return std::nullopt;
      if (s.hash == hash && Text(s) == text) {
        last_ = i;
        return s.value;
      }
    }
  }

  // The number `text` already has (false), or `value` now given to it (true).
  std::pair<uint32_t, bool> insert(std::string_view text, uint32_t value) {
    auto [slot, fresh] = place(text, value);
    return {slot, fresh};
  }

  // The number of `text`, to read or change; a text not in the table is added with `absent`. The
  // reference lasts until the next addition.
  uint32_t& numberOf(std::string_view text, uint32_t absent) { return place(text, absent).first; }

  // As numberOf, and whether `text` was added.
  std::pair<uint32_t&, bool> place(std::string_view text, uint32_t absent) {
    if (IsLast(text)) return {slots_[last_].value, false};
    if ((size_ + 1) * 2 > slots_.size()) Resize(slots_.size() * 2);
    const uint64_t hash = Hash(text);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.data == nullptr) {
        s = Slot{hash, text.data() != nullptr ? text.data() : "", static_cast<uint32_t>(text.size()), absent};
        ++size_;
        last_ = i;
        return {s.value, true};
      }
      if (s.hash == hash && Text(s) == text) {
        last_ = i;
        return {s.value, false};
      }
    }
  }

  size_t size() const { return size_; }

 private:
  struct Slot {
    uint64_t hash = 0;
    const char* data = nullptr;  // null: a free slot
    uint32_t size = 0;
    uint32_t value = 0;
  };

  static uint64_t Hash(std::string_view text) { return std::hash<std::string_view>{}(text); }
  static std::string_view Text(const Slot& s) { return {s.data, s.size}; }
  static size_t Capacity(size_t expected) {
    size_t n = 16;
    while (n < expected * 2) n *= 2;
    return n;
  }

  // Whether `text` is the very text (the same address and size) of the slot found last: a text looked up
  // and then given a number is hashed once.
  bool IsLast(std::string_view text) const {
    const Slot& s = slots_[last_];
    return s.data != nullptr && s.data == text.data() && s.size == text.size();
  }

  void Resize(size_t capacity) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
    mask_ = capacity - 1;
    for (const Slot& s : old) {
      if (s.data == nullptr) continue;
      size_t i = s.hash & mask_;
      while (slots_[i].data != nullptr) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  mutable size_t last_ = 0;  // the slot found or filled last; checked, so any slot will do
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace quill::kernel
