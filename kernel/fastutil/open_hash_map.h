#pragma once
// Int2ObjectOpenHashMap / Long2ObjectOpenHashMap: hash maps from unboxed 32-bit or 64-bit keys to values.
//
// A power-of-two table probed linearly from a mixed hash of the key; key 0 lives outside the table (in
// the extra slot n), removal shifts the following entries back (no tombstones), the table grows when the
// fill limit is passed and halves when it becomes sparse. Iteration yields key 0 first, then the
// occupied slots from n - 1 down to 0. Layout, growth and iteration order are fixed: callers rely on them.
//
// Values are held by value; pointer-like value types compare and hash by the object they point to
// (value_support.h). `get` gives a pointer to the stored value, or nullptr when the key is absent; the
// pointer is valid until the map is next changed.
//
// Use from one thread at a time; a map must not change while an iterator over it is in use.

#include "kernel/base/errors.h"
#include "kernel/fastutil/hash_common.h"
#include "kernel/fastutil/open_table.h"
#include "kernel/fastutil/value_support.h"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quill::fastutil {

inline constexpr const char* kReadOnlyCollection = "Operation is not supported for read-only collection";

// IntEntry / LongEntry: one key and its value, as entry iteration yields them.
template <class K, class V>
struct KeyedEntry {
  K key;
  V value;

  bool operator==(const KeyedEntry& other) const { return key == other.key && ValueEquals(value, other.value); }
  int32_t hashCode() const {
    return static_cast<int32_t>(31u * static_cast<uint32_t>(EntryKeyHash(key)) +
                                static_cast<uint32_t>(ValueHashOf(value)));
  }
  std::string toString() const {
    std::string out = std::is_same_v<K, int32_t> ? "IntEntry(key=" : "LongEntry(key=";
    out += std::to_string(key);
    out += ", value=";
    AppendValueText(out, value);
    out += ')';
    return out;
  }
  friend int32_t QuillHash(const KeyedEntry& e) { return e.hashCode(); }
  friend void QuillText(std::string& out, const KeyedEntry& e) { out += e.toString(); }
};

template <class V>
using IntEntry = KeyedEntry<int32_t, V>;
template <class V>
using LongEntry = KeyedEntry<int64_t, V>;

template <class K, class V>
class OpenHashMap {
  static_assert(std::is_same_v<K, int32_t> || std::is_same_v<K, int64_t>);
  static_assert(!std::is_same_v<V, bool>, "hold booleans in a set instead");
  static constexpr bool kIntKeys = std::is_same_v<K, int32_t>;

 public:
  using Entry = KeyedEntry<K, V>;

  explicit OpenHashMap(int32_t expected = Hash::DEFAULT_INITIAL_SIZE, float f = Hash::DEFAULT_LOAD_FACTOR)
      : t_(expected, f), value_(static_cast<size_t>(t_.n) + 1) {}

  // A copy of `m` sized for its entries at load factor f, filled in m's iteration order.
  OpenHashMap(const OpenHashMap& m, float f)
    requires kIntKeys
      : OpenHashMap(m.size(), f) {
    putAll(m);
  }

  OpenHashMap(const OpenHashMap&) = default;
  OpenHashMap(OpenHashMap&&) noexcept = default;
  OpenHashMap& operator=(const OpenHashMap&) = default;
  OpenHashMap& operator=(OpenHashMap&&) noexcept = default;

  int32_t size() const { return t_.size; }
  bool isEmpty() const { return t_.size == 0; }
  // The table size n (the number of slots, not counting the slot of key 0).
  int32_t tableSize() const { return t_.n; }
  float loadFactor() const { return t_.f; }

  V* get(K k) {
    const int32_t pos = find(k);
    return pos < 0 ? nullptr : &value_[pos];
  }
  const V* get(K k) const { return const_cast<OpenHashMap*>(this)->get(k); }
  bool containsKey(K k) const { return find(k) >= 0; }

  // Stores v under k; gives the value it replaced, or nothing when k was new.
  std::optional<V> put(K k, V v) {
    const int32_t pos = find(k);
    if (pos < 0) {
      insert(-pos - 1, k, std::move(v));
      return std::nullopt;
    }
    return std::exchange(value_[pos], std::move(v));
  }

  std::optional<V> remove(K k) {
    const int32_t pos = find(k);
    if (pos < 0) return std::nullopt;
    return k == 0 ? removeNullEntry() : removeEntry(pos);
  }

  void putAll(const OpenHashMap& other)
    requires kIntKeys
  {
    if (t_.f <= .5f) {
      ensureCapacity(other.size());
    } else {
      tryCapacity(static_cast<int64_t>(size()) + other.size());
    }
    for (auto it = other.entryIterator(); it.hasNext();) {
      Entry e = it.next();
      put(e.key, std::move(e.value));
    }
  }

  void ensureCapacity(int32_t capacity)
    requires kIntKeys
  {
    const int32_t needed = HashCommon::arraySize(capacity, t_.f);
    if (needed > t_.n) rehash(needed);
  }

  // Grows the table for `capacity` entries, capped at the largest table; never fails.
  void tryCapacity(int64_t capacity)
    requires kIntKeys
  {
    const float quotient = static_cast<float>(capacity) / t_.f;
    const auto ceiled = static_cast<float>(std::ceil(static_cast<double>(quotient)));
    const int64_t wanted = HashCommon::nextPowerOfTwo(FloatToInt(ceiled));
    const auto needed = static_cast<int32_t>(std::min<int64_t>(HashCommon::MAX_TABLE_SIZE, std::max<int64_t>(2, wanted)));
    if (needed > t_.n) rehash(needed);
  }

  // Java-style iterators over the fixed order; `next` past the end fails with NoSuchElementException.
  class EntryIterator {
   public:
    explicit EntryIterator(const OpenHashMap& map) : map_(&map), scan_(map.t_.scan()) {}
    bool hasNext() const { return scan_.remaining != 0; }
    Entry next() {
      const int32_t pos = scan_.next(map_->t_.key.data(), map_->t_.n);
      return Entry{map_->t_.key[pos], map_->value_[pos]};
    }
    [[noreturn]] void remove() { throw util::UnsupportedOperationException(kReadOnlyCollection); }

   private:
    const OpenHashMap* map_;
    detail::SlotScan scan_;
  };

  class ValueIterator {
   public:
    explicit ValueIterator(const OpenHashMap& map) : map_(&map), scan_(map.t_.scan()) {}
    bool hasNext() const { return scan_.remaining != 0; }
    const V& next() { return map_->value_[scan_.next(map_->t_.key.data(), map_->t_.n)]; }
    [[noreturn]] void remove() { throw util::UnsupportedOperationException(kReadOnlyCollection); }

   private:
    const OpenHashMap* map_;
    detail::SlotScan scan_;
  };

  EntryIterator entryIterator() const { return EntryIterator(*this); }
  ValueIterator valueIterator() const
    requires kIntKeys
  {
    return ValueIterator(*this);
  }

  // Range-for over (key, value) in iteration order, without making entries: for (auto [k, v] : map).
  template <bool Const>
  class Cursor {
    using MapPtr = std::conditional_t<Const, const OpenHashMap*, OpenHashMap*>;
    using ValueRef = std::conditional_t<Const, const V&, V&>;

   public:
    struct Ref {
      K key;
      ValueRef value;
    };
    Cursor() = default;
    explicit Cursor(MapPtr map) : map_(map), scan_(map->t_.scan()) { advance(); }
    Ref operator*() const { return Ref{map_->t_.key[slot_], map_->value_[slot_]}; }
    Cursor& operator++() {
      advance();
      return *this;
    }
    bool operator==(std::default_sentinel_t) const { return slot_ < 0; }

   private:
    void advance() { slot_ = scan_.remaining == 0 ? -1 : scan_.next(map_->t_.key.data(), map_->t_.n); }
    MapPtr map_ = nullptr;
    detail::SlotScan scan_{};
    int32_t slot_ = -1;
  };
  Cursor<true> begin() const { return Cursor<true>(this); }
  Cursor<false> begin() { return Cursor<false>(this); }
  std::default_sentinel_t end() const { return {}; }

  // Equal sizes and, for every entry of this map in iteration order, an equal value in `other`.
  bool operator==(const OpenHashMap& other) const {
    if (this == &other) return true;
    if (t_.size != other.t_.size) return false;
    for (const auto& [k, v] : *this) {
      const V* theirs = other.get(k);
      if (theirs == nullptr || !ValueEquals(v, *theirs)) return false;
    }
    return true;
  }

  int32_t hashCode() const {
    uint32_t h = t_.sumOverSlots([this](int32_t i) { return SlotHash(t_.key[i], value_[i]); });
    // Key 0 follows the same "value is this very map" rule: a self-reference must not recurse forever.
    if (t_.containsNull && PointeeAddress(value_[t_.n]) != this) h += static_cast<uint32_t>(ValueHashOf(value_[t_.n]));
    return static_cast<int32_t>(h);
  }
  friend int32_t QuillHash(const OpenHashMap& m) { return m.hashCode(); }

 private:
  int32_t SlotHash(K k, const V& v) const {
    uint32_t t = static_cast<uint32_t>(KeyHash(k));
    if (PointeeAddress(v) != this) t ^= static_cast<uint32_t>(ValueHashOf(v));
    return static_cast<int32_t>(t);
  }

  static int64_t FloatToInt(float f) {
    if (std::isnan(f)) return 0;
    if (f >= 2147483647.0f) return 2147483647;
    if (f <= -2147483648.0f) return -2147483648LL;
    return static_cast<int64_t>(static_cast<int32_t>(f));
  }

  int32_t find(K k) const { return t_.find(k); }

  void insert(int32_t pos, K k, V v) {
    value_[pos] = std::move(v);
    if (t_.place(pos, k)) rehash(t_.grownSize());
  }

  V removeEntry(int32_t pos) {
    V old = std::exchange(value_[pos], V{});
    --t_.size;
    t_.shiftKeys(
        pos, [this](int32_t to, int32_t from) { value_[to] = std::move(value_[from]); },
        [this](int32_t at) { value_[at] = V{}; });
    if (t_.sparse()) rehash(t_.n / 2);
    return old;
  }

  V removeNullEntry() {
    t_.containsNull = false;
    V old = std::exchange(value_[t_.n], V{});
    --t_.size;
    if (t_.sparse()) rehash(t_.n / 2);
    return old;
  }

  void rehash(int32_t newN) {
    std::vector<V> newValue(static_cast<size_t>(newN) + 1);
    newValue[newN] = std::move(value_[t_.n]);
    t_.rehash(newN, [&](int32_t from, int32_t to) { newValue[to] = std::move(value_[from]); });
    value_ = std::move(newValue);
  }

  detail::OpenTable<K> t_;
  std::vector<V> value_;
};

template <class V>
using Int2ObjectOpenHashMap = OpenHashMap<int32_t, V>;
template <class V>
using Long2ObjectOpenHashMap = OpenHashMap<int64_t, V>;

// The read and mutable interfaces have this one implementation each.
template <class V>
using IntMap = Int2ObjectOpenHashMap<V>;
template <class V>
using MutableIntMap = Int2ObjectOpenHashMap<V>;
template <class V>
using LongMap = Long2ObjectOpenHashMap<V>;
template <class V>
using MutableLongMap = Long2ObjectOpenHashMap<V>;

}  // namespace quill::fastutil
