#pragma once
// UidTable: uid texts to 32-bit numbers, for the hundreds of thousands of uids of a snapshot. One flat
// open-addressed array of small slots: a look-up reads one slot, which holds a short text (a uid) itself,
// and only a longer text where it lies. The table keeps a longer text as a view: it must outlive the table.

#include <cstdint>
#include <cstring>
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
      if (s.size == kFree) return std::nullopt;
      if (s.tag == Tag(hash) && Text(s) == text) {
        Remember(i);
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
      if (s.size == kFree) {
        Fill(s, hash, text, absent);
        ++size_;
        Remember(i);
        return {s.value, true};
      }
      if (s.tag == Tag(hash) && Text(s) == text) {
        Remember(i);
        return {s.value, false};
      }
    }
  }

  // Fetches the slot where a look-up of `text` starts, for a look-up soon after.
  void prefetch(std::string_view text) const { __builtin_prefetch(&slots_[Hash(text) & mask_]); }

  size_t size() const { return size_; }

 private:
  static constexpr uint8_t kFree = 255;
  static constexpr uint8_t kElsewhere = 254;  // the text lies outside the table
  static constexpr size_t kInline = 23;       // the longest text a slot holds itself

  // Two slots to a cache line. A text elsewhere is given by its address and size in `bytes`.
  struct alignas(32) Slot {
    uint32_t tag = 0;  // the hash's high half
    uint32_t value = 0;
    uint8_t size = kFree;  // of a text held here, else kFree or kElsewhere
    char bytes[kInline] = {};
  };

  static uint64_t Hash(std::string_view text) { return std::hash<std::string_view>{}(text); }
  static uint32_t Tag(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }
  static std::string_view Text(const Slot& s) {
    if (s.size != kElsewhere) return {s.bytes, s.size};
    const char* data = nullptr;
    size_t size = 0;
    std::memcpy(&data, s.bytes, sizeof data);
    std::memcpy(&size, s.bytes + sizeof data, sizeof size);
    return {data, size};
  }
  static void Fill(Slot& s, uint64_t hash, std::string_view text, uint32_t value) {
    s.tag = Tag(hash);
    s.value = value;
    if (text.size() <= kInline) {
      s.size = static_cast<uint8_t>(text.size());
      if (!text.empty()) std::memcpy(s.bytes, text.data(), text.size());
      return;
    }
    s.size = kElsewhere;
    const char* data = text.data();
    const size_t size = text.size();
    std::memcpy(s.bytes, &data, sizeof data);
    std::memcpy(s.bytes + sizeof data, &size, sizeof size);
  }
  static size_t Capacity(size_t expected) {
    size_t n = 16;
    while (n < expected * 2) n *= 2;
    return n;
  }

  // Whether `text` is the text of the slot found or filled last, which is asked first: a text looked up
  // and then given a number is hashed once.
  bool IsLast(std::string_view text) const { return haveLast_ && Text(slots_[last_]) == text; }
  void Remember(size_t slot) const {
    last_ = slot;
    haveLast_ = true;
  }

  void Resize(size_t capacity) {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(capacity));
    mask_ = capacity - 1;
    haveLast_ = false;  // the slot found last moves
    for (const Slot& s : old) {
      if (s.size == kFree) continue;
      size_t i = Hash(Text(s)) & mask_;
      while (slots_[i].size != kFree) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  mutable size_t last_ = 0;  // the slot found or filled last, when there is one
  mutable bool haveLast_ = false;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace quill::kernel
