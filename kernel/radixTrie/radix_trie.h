#pragma once
// A persistent map from 32-bit keys to values: a bitmap-compressed radix tree of fan-out 32 that reads
// a key from its highest digit down. A digit is five key bits (shifts 30, 25, ..., 0; the top one has
// two), read without sign. Each node takes the digit at its own shift and knows the key bits above that
// digit, which every key below it shares. A node sits at the highest digit where its keys differ, so no
// level is spent on digits that all of them share: a trie of a few hundred keys is two levels deep
// whatever their high bits, and keys made one after another share their path, so an append touches the
// nodes the last appends touched.
//
// Every node carries the id of the `util::Editor` it was made under. An update that presents that editor
// changes the node in place; any other editor copies the nodes on the key's path (once per editor) and
// leaves the old tree as it was. A trie whose editor nobody presents any more is immutable and may be
// read from any number of threads.
//
// Layout: a key whose slot holds no other key is a data entry of that node; two or more keys meeting in
// a slot make a child node. `ints` holds the keys of the data entries in ascending slot order (absent
// when there are none); `buffer` holds their values in the same order, followed by the child nodes in
// reverse slot order (the child of the lowest slot is the last element). Both arrays share one
// allocation, which keeps the buffer's length for its release; the number of keys follows from the data
// bitmap. A node made at its size (a copy, a merge, a collision) carries that block in its own
// allocation, after the node; an edit in place that resizes the arrays gives them an allocation of its
// own. The layout is a function of the keys alone: every way of building a set of keys gives the same
// nodes. A root holding a single key takes it at shift 0.
//
// A value that is not a small plain one (a record holding a text, say) lives in an immutable leaf of
// its own, so copying a node on a path copies pointers, never values. A path copy does not count a use
// of every slot it keeps either: it borrows them (kernel/base/borrowed_slots.h) and keeps the node it
// copied alive instead, so a value that a change replaced may outlive the versions that hold it, as long
// as a version copied from one of them lives and the copied node was not edited again.
//
// `putAll` merges many entries at once: each node the batch reaches is built once, at its final size.
//
// Values are never absent: an update whose function gives no value (std::nullopt, or an empty pointer
// for pointer-like values) removes the key.
//
//   RadixTrie<Datom> t = RadixTrieNode<Datom>::EMPTY();
//   t = RadixTrieFuncs::put(t, &editor, 42, datom);
//   if (const Datom* d = RadixTrieFuncs::get(t, 42)) ...

#include "kernel/base/bits.h"
#include "kernel/base/borrowed_slots.h"
#include "kernel/base/editor.h"
#include "kernel/base/errors.h"
#include "kernel/base/record.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quill::radixTrie {

struct RadixTrieReduceDecision {
  bool continueReduce;
  bool operator==(const RadixTrieReduceDecision&) const = default;
};
QUILL_RECORD(RadixTrieReduceDecision, continueReduce)

template <class V>
class RadixTrieNode;

// A trie by its root node.
template <class V>
using RadixTrie = std::shared_ptr<RadixTrieNode<V>>;
using RadixTrieLong = RadixTrie<int64_t>;

namespace detail {

template <class T>
struct IsNullable : std::false_type {};
template <class T>
struct IsNullable<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsNullable<T*> : std::true_type {};

// An empty pointer counts as no value: the trie never stores one.
template <class V>
std::optional<V> Present(std::optional<V> v) {
  if constexpr (IsNullable<V>::value) {
    if (v && !*v) return std::nullopt;
  }
  return v;
}

// "The very same object": identity for pointers, equality for plain values; always different otherwise.
template <class V>
bool Same(const V& a, const V& b) {
  if constexpr (std::equality_comparable<V>) {
    return a == b;
  } else {
    return false;
  }
}

// Small plain values and pointers sit in the node itself; any other value in a shared immutable leaf.
template <class V>
inline constexpr bool kStoredInline =
    IsNullable<V>::value || (std::is_trivially_copyable_v<V> && sizeof(V) <= 2 * sizeof(void*));

template <class V>
using Stored = std::conditional_t<kStoredInline<V>, V, std::shared_ptr<const V>>;

template <class V>
Stored<V> Store(V&& v) {
  if constexpr (kStoredInline<V>) {
    return std::move(v);
  } else {
    return std::make_shared<const V>(std::move(v));
  }
}

template <class V>
const V& Load(const Stored<V>& s) {
  if constexpr (kStoredInline<V>) {
    return s;
  } else {
    return *s;
  }
}

// The order in which putAll merges keys: ascending, read without sign, which is the order of their
// digits from the highest down.
inline uint32_t TrieOrder(int32_t key) { return static_cast<uint32_t>(key); }

// The key bits above the digit at `shift`.
inline uint32_t HighBits(uint32_t key, int32_t shift) {
  return shift + 5 >= 32 ? 0 : key & (~uint32_t{0} << (shift + 5));
}

// The shift of the highest digit in which two keys differ (`difference`, their exclusive or, is not 0).
inline int32_t TopShift(uint32_t difference) { return (31 - std::countl_zero(difference)) / 5 * 5; }

// Sorts words whose low half is their position: a large batch by the high half alone, digit by digit
// (stable, so the positions stay in order), skipping digits that every word shares.
inline void SortWords(std::vector<uint64_t>& words) {
  constexpr size_t kRadixFrom = 1024;
  if (words.size() < kRadixFrom) {
    std::sort(words.begin(), words.end());
    return;
  }
  constexpr int kDigitBits = 11;
  constexpr uint32_t kDigits = 1u << kDigitBits;
  std::vector<uint64_t> spare(words.size());
  std::vector<size_t> count(kDigits);
  for (int shift = 32; shift < 64; shift += kDigitBits) {
    const auto digit = [shift](uint64_t w) { return static_cast<uint32_t>(w >> shift) & (kDigits - 1); };
    std::fill(count.begin(), count.end(), 0);
    for (const uint64_t w : words) ++count[digit(w)];
    if (count[digit(words.front())] == words.size()) continue;
    size_t sum = 0;
    for (size_t& c : count) sum += std::exchange(c, sum);
    for (const uint64_t w : words) spare[count[digit(w)]++] = w;
    words.swap(spare);
  }
}

// Use counts of a node's leaves and children, fetched together before a copy or release touches them.
template <class Slot>
void PrefetchCounts(const Slot* slots, int32_t length) {
  for (int32_t i = 0; i < length; ++i) {
    std::visit(
        [](const auto& s) {
          if constexpr (requires { s.use_count(); }) {
            util::PrefetchUseCount(s);
          }
        },
        slots[i]);
  }
}

// Allocates `tail` more bytes after each object, for arrays that live and die with it.
template <class T>
struct TailAllocator {
  using value_type = T;
  size_t tail;
  explicit TailAllocator(size_t t) noexcept : tail(t) {}
  template <class U>
  TailAllocator(const TailAllocator<U>& other) noexcept : tail(other.tail) {}  // NOLINT: rebinding
  T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T) + tail)); }
  void deallocate(T* p, size_t) noexcept { ::operator delete(p); }
  template <class U>
  bool operator==(const TailAllocator<U>& other) const noexcept {
    return tail == other.tail;
  }
};

}  // namespace detail

template <class V>
class RadixTrieNode {
 public:
  using Ptr = RadixTrie<V>;
  using Leaf = detail::Stored<V>;
  using Slot = std::variant<Leaf, Ptr>;
  // A key with its value, as putAll takes them.
  using Entry = std::pair<int32_t, Leaf>;

  // The shared empty trie; its editor is private, so it is never changed in place.
  static const Ptr& EMPTY() {
    static const util::Editor privateEditor;
    static const Ptr empty = std::make_shared<RadixTrieNode>(Private{}, privateEditor.id());
    return empty;
  }

  // A new empty root open to `editor`: unlike EMPTY, an object of its own.
  static Ptr emptyRoot(uint64_t editor) { return std::make_shared<RadixTrieNode>(Private{}, editor); }

  static int32_t tinyInt(int32_t key, int32_t shift) {
    return static_cast<int32_t>((static_cast<uint32_t>(key) >> shift) & 0x1f);
  }
  static uint32_t bit(int32_t slot) { return uint32_t{1} << slot; }
  static int32_t bitsBefore(uint32_t map, uint32_t bit) { return util::PopCount(map & (bit - 1)); }

  // Lookup from this node down. A key that leaves the nodes' common bits ends at a data entry of
  // another key or at an empty slot, so only the data entry's key is compared.
  const V* getIntObject(int32_t key) const {
    const RadixTrieNode* node = this;
    for (;;) {
      const uint32_t b = bit(tinyInt(key, node->shift_));
      if (node->dataMap_ & b) {
        const int32_t d = bitsBefore(node->dataMap_, b);
        return node->arrays_.keyAt(d, node->bufferLength()) == key ? &node->valueAt(d) : nullptr;
      }
      if (!(node->collisionsMap_ & b)) return nullptr;
      node = node->childAt(node->collisionIndex(b)).get();
    }
  }

  // Whether every key is held, as getIntObject would find each. Keys in ascending trie order share
  // their path, so each node on it is read once for all of them; any other order is answered too, by
  // reading nodes again.
  bool holdsAll(std::span<const int32_t> keys) const {
    for (size_t first = 0; first < keys.size();) {
      const int32_t slot = tinyInt(keys[first], shift_);
      size_t end = first + 1;
      while (end < keys.size() && tinyInt(keys[end], shift_) == slot) ++end;
      const uint32_t b = bit(slot);
      if (dataMap_ & b) {
        const int32_t held = arrays_.keyAt(bitsBefore(dataMap_, b), bufferLength());
        for (size_t i = first; i < end; ++i) {
          if (keys[i] != held) return false;
        }
      } else if (!(collisionsMap_ & b) || !childAt(collisionIndex(b))->holdsAll(keys.subspan(first, end - first))) {
        return false;
      }
      first = end;
    }
    return true;
  }

  // The update of the trie of `root`: f(current or nullptr) gives the new value or none.
  template <class F>
  static Ptr updateRoot(const Ptr& root, int32_t key, F& f, uint64_t editor) {
    if (root->bufferLength() == 0) return intoEmpty(root, key, f, editor);
    return lifted(updateIntObject(root, key, f, editor), editor);
  }

 private:
  // The update of the subtree of a non-empty `self`. The result may hold a single entry or a single
  // child: a parent takes those into its slot, and a root is lifted.
  template <class F>
  static Ptr updateIntObject(const Ptr& self, int32_t key, F& f, uint64_t editor) {
    if (detail::HighBits(static_cast<uint32_t>(key), self->shift_) != self->high_) {
      // The key parts from this subtree above its digit: a node at that higher digit holds both.
      std::optional<V> v = detail::Present<V>(f(static_cast<const V*>(nullptr)));
      if (!v) return self;
      Slot value(std::in_place_index<0>, detail::Store(std::move(*v)));
      if (self->holdsOneEntry()) {
        return makeCollision(key, std::move(value), self->arrays_.keys()[0], self->arrays_.slots()[0], editor);
      }
      return makeBranch(key, std::move(value), self, editor);
    }
    const uint32_t b = bit(tinyInt(key, self->shift_));
    const int32_t d = bitsBefore(self->dataMap_, b);
    const int32_t c = self->collisionIndex(b);

    if (self->dataMap_ & b) {
      const int32_t existing = self->arrays_.keys()[d];
      const V& old = self->valueAt(d);
      if (existing != key) {
        std::optional<V> v = detail::Present<V>(f(static_cast<const V*>(nullptr)));
        if (!v) return self;
        Ptr sub = makeCollision(key, Slot(std::in_place_index<0>, detail::Store(std::move(*v))), existing,
                                self->arrays_.slots()[d], editor);
        Ptr e = editable(self, editor);
        e->arrays_.dropKey(d, e->dataCount());
        e->dataMap_ &= ~b;
        e->collisionsMap_ |= b;
        replaceDataWithCollision(e->arrays_.slots(), d, c, Slot(std::in_place_index<1>, std::move(sub)));
        return e;
      }
      std::optional<V> v = detail::Present<V>(f(&old));
      if (!v) {
        Ptr e = editedNode(self, editor, Edit::kRemove, d, 0, Edit::kRemove, d, Slot());
        e->dataMap_ &= ~b;
        return e;
      }
      if (detail::Same(*v, old)) return self;
      return editedNode(self, editor, Edit::kKeep, 0, 0, Edit::kReplace, d,
                        Slot(std::in_place_index<0>, detail::Store(std::move(*v))));
    }

    if (self->collisionsMap_ & b) {
      const Ptr& child = self->childAt(c);
      Ptr n = updateIntObject(child, key, f, editor);
      // The lifts are checked before the identity test: a child edited in place that is left with one
      // entry must still move up, or the trie would keep single-entry (and later empty) nodes below the root.
      if (n->collisionsMap_ == 0 && util::PopCount(n->dataMap_) == 1) {
        Ptr e = editedNode(self, editor, Edit::kInsert, d, n->arrays_.keys()[0], Edit::kKeep, 0, Slot());
        e->ownAll();
        e->collisionsMap_ &= ~b;
        e->dataMap_ |= b;
        replaceCollisionWithData(e->arrays_.slots(), d, c, n->arrays_.slots()[0]);
        return e;
      }
      if (n->dataMap_ == 0 && util::PopCount(n->collisionsMap_) == 1) {
        // A child left with a single child of its own gives way to it.
        Ptr grandchild = n->childAt(0);
        return editedNode(self, editor, Edit::kKeep, 0, 0, Edit::kReplace, c, Slot(std::in_place_index<1>, std::move(grandchild)));
      }
      if (n->collisionsMap_ == 0 && n->dataMap_ == 0) {
        // Not reachable once lifts happen (a child never shrinks below one entry); drop the slot.
        Ptr e = editedNode(self, editor, Edit::kKeep, 0, 0, Edit::kRemove, c, Slot());
        e->collisionsMap_ &= ~b;
        return e;
      }
      if (n == child) return self;
      return editedNode(self, editor, Edit::kKeep, 0, 0, Edit::kReplace, c, Slot(std::in_place_index<1>, std::move(n)));
    }

    std::optional<V> v = detail::Present<V>(f(static_cast<const V*>(nullptr)));
    if (!v) return self;
    Ptr e = editedNode(self, editor, Edit::kInsert, d, key, Edit::kInsert, d,
                       Slot(std::in_place_index<0>, detail::Store(std::move(*v))));
    e->dataMap_ |= b;
    return e;
  }

  // The root that `root` (as an update left it) stands for: a root left with a single child gives way to
  // it, and a single entry sits at shift 0.
  static Ptr lifted(Ptr root, uint64_t editor) {
    if (root->dataMap_ == 0 && util::PopCount(root->collisionsMap_) == 1) return root->childAt(0);
    if (!root->holdsOneEntry() || root->shift_ == 0) return root;
    Ptr single = editable(root, editor);
    single->placeSingleEntry();
    return single;
  }

 public:
  // The trie holding the entries too; of equal keys the last one given wins.
  // The entries are taken over: their values are moved out.
  static Ptr putAll(const Ptr& self, uint64_t editor, std::span<Entry> entries) {
    if (entries.empty()) return self;
    const Ptr* base = self->bufferLength() == 0 ? nullptr : &self;
    // A batch already in trie order without repeated keys (a run of fresh ids, say) is merged as given.
    if (InStrictTrieOrder(entries)) return merge(base, entries.data(), entries.data() + entries.size(), editor);
    // Sorted as one word each: the trie order above the batch position, so equal keys keep theirs.
    std::vector<uint64_t> order;
    order.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) order.push_back(uint64_t{detail::TrieOrder(entries[i].first)} << 32 | i);
    detail::SortWords(order);
    // Of a run of equal keys only the last stays.
    std::vector<Entry> sorted;
    sorted.reserve(entries.size());
    for (size_t j = 0; j < order.size(); ++j) {
      if (j + 1 < order.size() && order[j + 1] >> 32 == order[j] >> 32) continue;
      sorted.push_back(std::move(entries[static_cast<uint32_t>(order[j])]));
    }
    return merge(base, sorted.data(), sorted.data() + sorted.size(), editor);
  }

  static bool InStrictTrieOrder(std::span<const Entry> entries) {
    for (size_t i = 1; i < entries.size(); ++i) {
      if (detail::TrieOrder(entries[i - 1].first) >= detail::TrieOrder(entries[i].first)) return false;
    }
    return true;
  }

  // Walks the node's own entries in slot order, then its children in slot order; false when f stopped it.
  template <class F>
  bool reduce(F&& f) const {
    const int32_t data = dataCount();
    for (int32_t i = 0; i < data; ++i) {
      const RadixTrieReduceDecision decision = f(arrays_.keys()[i], valueAt(i));
      if (!decision.continueReduce) return false;
    }
    const int32_t children = util::PopCount(collisionsMap_);
    const int32_t length = bufferLength();
    for (int32_t j = 0; j < children; ++j) {
      if (!childAt(length - 1 - j)->reduce(f)) return false;
    }
    return true;
  }

  // Observers of the layout.
  uint32_t dataMap() const { return dataMap_; }
  uint32_t collisionsMap() const { return collisionsMap_; }
  uint64_t editorId() const { return editor_; }
  // The shift of the digit this node reads, and the key bits above it that all its keys share.
  int32_t shift() const { return shift_; }
  uint32_t highBits() const { return high_; }
  bool hasInts() const { return dataCount() > 0; }
  std::span<const int32_t> ints() const { return {arrays_.keys(), static_cast<size_t>(dataCount())}; }
  int32_t bufferLength() const { return util::PopCount(dataMap_) + util::PopCount(collisionsMap_); }
  // The buffer element at `i` as a value (data region) or a child node (child region).
  const V& valueAt(int32_t i) const {
    if (const Leaf* v = i >= 0 && i < dataCount() ? std::get_if<0>(&arrays_.slotAt(i)) : nullptr) return detail::Load<V>(*v);
    throw util::IndexOutOfBoundsException("no value at buffer index " + std::to_string(i));
  }
  const Ptr& childAt(int32_t i) const {
    if (const Ptr* n = i >= dataCount() && i < bufferLength() ? std::get_if<1>(&arrays_.slotAt(i)) : nullptr) return *n;
    throw util::IndexOutOfBoundsException("no child at buffer index " + std::to_string(i));
  }

 private:
  struct Private {};

 public:
  RadixTrieNode(Private, uint64_t editor) : editor_(editor) {}
  ~RadixTrieNode() {
    if (origin_) arrays_.releaseOwned(owned_);
  }
  // Its arrays may live in its own allocation, right after it.
  RadixTrieNode(const RadixTrieNode&) = delete;
  RadixTrieNode& operator=(const RadixTrieNode&) = delete;

 private:
  // The buffer's slots and the data keys in one allocation: a header with the buffer's length, the slots,
  // the keys. A look-up finds both from the node's bitmaps, without reading the header. No slots, no
  // allocation. The node tells how many keys there are.
  class Arrays {
   public:
    Arrays() = default;
    // With value-initialised slots, in an allocation of their own or (non-null `place`, of BlockSize
    // bytes aligned for a slot) in memory that the caller frees.
    Arrays(int32_t length, int32_t keys, std::byte* place = nullptr) {
      if (length == 0) return;
      block_ = static_cast<Header*>(place != nullptr ? static_cast<void*>(place) : ::operator new(BlockSize(length, keys)));
      block_->length = length;
      block_->placed = place != nullptr;
      std::uninitialized_value_construct_n(slots(), length);
    }
    static size_t BlockSize(int32_t length, int32_t keys) {
      return KeysOffset(length) + sizeof(int32_t) * static_cast<size_t>(keys);
    }
    Arrays(Arrays&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    Arrays& operator=(Arrays&& other) noexcept {
      if (this != &other) {
        Release();
        block_ = std::exchange(other.block_, nullptr);
      }
      return *this;
    }
    ~Arrays() { Release(); }

    int32_t length() const { return block_ ? block_->length : 0; }
    Slot* slots() const { return block_ ? SlotsOfBlock() : nullptr; }
    int32_t* keys() const { return block_ ? KeysOfBlock(block_->length) : nullptr; }
    // For look-ups of a node that holds the slot: `length` is its buffer length.
    Slot& slotAt(int32_t i) const { return SlotsOfBlock()[i]; }
    int32_t keyAt(int32_t i, int32_t length) const { return KeysOfBlock(length)[i]; }
    // In place: of `count` keys the one at `at` goes, the keys after it move down one.
    void dropKey(int32_t at, int32_t count) { std::move(keys() + at + 1, keys() + count, keys() + at); }
    // Releases the slots in `owned` only (the others are images) and the block.
    void releaseOwned(uint32_t owned) {
      util::DestroyOwned(slots(), owned);
      if (!block_->placed) ::operator delete(block_);
      block_ = nullptr;
    }

   private:
    struct Header {
      int32_t length;
      bool placed;  // in memory the owner frees
    };
    static constexpr size_t kSlotsOffset = (sizeof(Header) + alignof(Slot) - 1) / alignof(Slot) * alignof(Slot);
    static size_t KeysOffset(int32_t length) { return kSlotsOffset + sizeof(Slot) * static_cast<size_t>(length); }
    std::byte* Bytes() const { return reinterpret_cast<std::byte*>(block_); }
    Slot* SlotsOfBlock() const { return reinterpret_cast<Slot*>(Bytes() + kSlotsOffset); }
    int32_t* KeysOfBlock(int32_t length) const { return reinterpret_cast<int32_t*>(Bytes() + KeysOffset(length)); }
    void Release() {
      if (block_ == nullptr) return;
      detail::PrefetchCounts(slots(), block_->length);
      std::destroy_n(slots(), block_->length);
      if (!block_->placed) ::operator delete(block_);
      block_ = nullptr;
    }

    Header* block_ = nullptr;
  };

  // A node of `editor` reading the digit at `shift` under the common bits `high`, with arrays of `length`
  // value-initialised slots and `keys` keys, made in one allocation with it.
  static Ptr makeNode(uint64_t editor, int32_t length, int32_t keys, int32_t shift, uint32_t high) {
    Ptr node;
    if (length == 0) {
      node = std::make_shared<RadixTrieNode>(Private{}, editor);
    } else {
      const size_t block = Arrays::BlockSize(length, keys);
      node = std::allocate_shared<RadixTrieNode>(detail::TailAllocator<RadixTrieNode>(block + alignof(Slot)),
                                                 Private{}, editor);
      node->arrays_ = Arrays(length, keys, node->tail());
    }
    node->shift_ = static_cast<int8_t>(shift);
    node->high_ = high;
    return node;
  }

  // The first byte after this node aligned for a slot: where makeNode put its arrays.
  std::byte* tail() {
    const auto after = reinterpret_cast<uintptr_t>(this) + sizeof(RadixTrieNode);
    return reinterpret_cast<std::byte*>((after + alignof(Slot) - 1) / alignof(Slot) * alignof(Slot));
  }

  int32_t dataCount() const { return util::PopCount(dataMap_); }
  bool holdsOneEntry() const { return collisionsMap_ == 0 && util::PopCount(dataMap_) == 1; }
  int32_t collisionIndex(uint32_t b) const { return bufferLength() - 1 - bitsBefore(collisionsMap_, b); }

  // The first key into an empty root.
  template <class F>
  static Ptr intoEmpty(const Ptr& self, int32_t key, F& f, uint64_t editor) {
    std::optional<V> v = detail::Present<V>(f(static_cast<const V*>(nullptr)));
    if (!v) return self;
    Ptr e = editedNode(self, editor, Edit::kInsert, 0, key, Edit::kInsert, 0,
                       Slot(std::in_place_index<0>, detail::Store(std::move(*v))));
    e->placeSingleEntry();
    return e;
  }

  // In place: the node's one key and value as a root holds a single entry, at shift 0.
  void placeSingleEntry() {
    const int32_t key = arrays_.keys()[0];
    shift_ = 0;
    high_ = detail::HighBits(static_cast<uint32_t>(key), 0);
    dataMap_ = bit(tinyInt(key, 0));
  }

  // The node holding the data entries of two different keys, at the highest digit where they differ.
  static Ptr makeCollision(int32_t k1, Slot v1, int32_t k2, Slot v2, uint64_t editor) {
    const int32_t shift = detail::TopShift(static_cast<uint32_t>(k1) ^ static_cast<uint32_t>(k2));
    auto node = makeNode(editor, 2, 2, shift, detail::HighBits(static_cast<uint32_t>(k1), shift));
    const int32_t s1 = tinyInt(k1, shift);
    const int32_t s2 = tinyInt(k2, shift);
    node->dataMap_ = bit(s1) | bit(s2);
    int32_t* keys = node->arrays_.keys();
    Slot* slots = node->arrays_.slots();
    const bool k1First = s1 < s2;
    keys[k1First ? 0 : 1] = k1;
    keys[k1First ? 1 : 0] = k2;
    slots[k1First ? 0 : 1] = std::move(v1);
    slots[k1First ? 1 : 0] = std::move(v2);
    return node;
  }

  // The node above `below` holding it and the data entry of `key`, which parts from its keys above its digit.
  static Ptr makeBranch(int32_t key, Slot value, const Ptr& below, uint64_t editor) {
    const auto k = static_cast<uint32_t>(key);
    const int32_t shift = detail::TopShift(k ^ below->high_);
    auto node = makeNode(editor, 2, 1, shift, detail::HighBits(k, shift));
    node->dataMap_ = bit(tinyInt(key, shift));
    node->collisionsMap_ = bit(tinyInt(static_cast<int32_t>(below->high_), shift));
    node->arrays_.keys()[0] = key;
    node->arrays_.slots()[0] = std::move(value);
    node->arrays_.slots()[1] = Slot(std::in_place_index<1>, below);
    return node;
  }

  // What one slot of a node being merged ends up holding.
  struct Part {
    int32_t slot;
    bool isData;
    int32_t key;
    Slot content;
  };

  // What one slot of a node held before a merge: nothing, a data entry (its key and value) or a child.
  struct Held {
    enum Kind { kNothing, kData, kChild } kind = kNothing;
    int32_t key = 0;
    const Slot* content = nullptr;
  };

  static Held HeldAt(const RadixTrieNode& node, uint32_t b) {
    if (node.dataMap_ & b) {
      const int32_t d = bitsBefore(node.dataMap_, b);
      return {Held::kData, node.arrays_.keys()[d], &node.arrays_.slots()[d]};
    }
    if (node.collisionsMap_ & b) return {Held::kChild, 0, &node.arrays_.slots()[node.collisionIndex(b)]};
    return {};
  }

  // The subtree `node` (null: nothing yet) with the entries [first, last) merged in. The entries are
  // distinct and in trie order. Each node made is made once, with arrays of its final length.
  static Ptr merge(const Ptr* node, Entry* first, Entry* last, uint64_t editor) {
    const auto lo = detail::TrieOrder(first->first);
    const auto hi = detail::TrieOrder((last - 1)->first);
    if (node == nullptr) {
      const int32_t shift = lo == hi ? 0 : detail::TopShift(lo ^ hi);
      return build(shift, detail::HighBits(lo, shift), 0, [](uint32_t) { return Held{}; }, first, last, editor);
    }
    const RadixTrieNode& n = **node;
    if (detail::HighBits(lo, n.shift_) == n.high_ && detail::HighBits(hi, n.shift_) == n.high_) {
      return build(n.shift_, n.high_, n.dataMap_ | n.collisionsMap_, [&n](uint32_t b) { return HeldAt(n, b); },
                   first, last, editor);
    }
    // Some entries part from the node's keys above its digit: a node at the highest digit where any of
    // them differ holds the node in one slot (a root of a single entry as that entry). The node's common
    // bits stand for its keys, since they differ from them only below the digit they part at.
    const int32_t shift = detail::TopShift(std::min(lo, n.high_) ^ std::max(hi, n.high_));
    const uint32_t b = bit(tinyInt(static_cast<int32_t>(n.high_), shift));
    const Slot below(std::in_place_index<1>, *node);
    const Held whole = n.holdsOneEntry() ? Held{Held::kData, n.arrays_.keys()[0], &n.arrays_.slots()[0]}
                                         : Held{Held::kChild, 0, &below};
    return build(shift, detail::HighBits(lo, shift), b, [b, &whole](uint32_t s) { return s == b ? whole : Held{}; },
                 first, last, editor);
  }

  // The node at `shift` under the common bits `high` whose slots held what `held` tells (`heldSlots`
  // the bits of those that held anything), with the entries [first, last) merged in.
  template <class HeldOf>
  static Ptr build(int32_t shift, uint32_t high, uint32_t heldSlots, HeldOf held, Entry* first, Entry* last,
                   uint64_t editor) {
    Part parts[32];
    int32_t count = 0;
    for (uint32_t all = heldSlots | BatchSlots(first, last, shift); all != 0; all &= all - 1) {
      const int32_t slot = std::countr_zero(all);
      Entry* end = first;
      while (end != last && tinyInt(end->first, shift) == slot) ++end;
      parts[count++] = mergeSlot(held(bit(slot)), slot, first, end, editor);
      first = end;
    }
    uint32_t outData = 0;
    uint32_t outCollisions = 0;
    for (int32_t i = 0; i < count; ++i) (parts[i].isData ? outData : outCollisions) |= bit(parts[i].slot);
    auto out = makeNode(editor, count, util::PopCount(outData), shift, high);
    out->dataMap_ = outData;
    out->collisionsMap_ = outCollisions;
    int32_t* keys = out->arrays_.keys();
    Slot* slots = out->arrays_.slots();
    int32_t d = 0;
    int32_t c = count - 1;
    for (int32_t i = 0; i < count; ++i) {
      if (parts[i].isData) {
        keys[d] = parts[i].key;
        slots[d++] = std::move(parts[i].content);
      } else {
        slots[c--] = std::move(parts[i].content);
      }
    }
    return out;
  }

  static uint32_t BatchSlots(const Entry* first, const Entry* last, int32_t shift) {
    uint32_t slots = 0;
    for (const Entry* e = first; e != last; ++e) slots |= bit(tinyInt(e->first, shift));
    return slots;
  }

  // One slot that held `held` with the batch entries [first, last) of that slot merged in.
  static Part mergeSlot(Held held, int32_t slot, Entry* first, Entry* last, uint64_t editor) {
    if (held.kind == Held::kChild) {
      if (first == last) return Part{slot, false, 0, *held.content};
      const Ptr& child = std::get<1>(*held.content);
      return Part{slot, false, 0, Slot(std::in_place_index<1>, merge(&child, first, last, editor))};
    }
    if (held.kind == Held::kData) {
      const int32_t key = held.key;
      const bool replaced = std::any_of(first, last, [key](const Entry& e) { return e.first == key; });
      if (first == last) return Part{slot, true, key, *held.content};
      if (last - first == 1 && replaced) return Part{slot, true, key, Slot(std::in_place_index<0>, first->second)};
      if (!replaced) {
        // The stored entry joins the batch at its place in trie order.
        std::vector<Entry> joined(first, last);
        const auto at = std::lower_bound(joined.begin(), joined.end(), key, [](const Entry& e, int32_t k) {
          return detail::TrieOrder(e.first) < detail::TrieOrder(k);
        });
        joined.insert(at, Entry{key, std::get<0>(*held.content)});
        return Part{slot, false, 0,
                    Slot(std::in_place_index<1>, merge(nullptr, joined.data(), joined.data() + joined.size(), editor))};
      }
    }
    if (last - first == 1) return Part{slot, true, first->first, Slot(std::in_place_index<0>, std::move(first->second))};
    return Part{slot, false, 0, Slot(std::in_place_index<1>, merge(nullptr, first, last, editor))};
  }

  // This node when it is open to `editor`, else a copy of it stamped with `editor`.
  static Ptr editable(const Ptr& self, uint64_t editor) {
    if (self->openTo(editor)) {
      self->ownAll();
      return self;
    }
    const int32_t keys = self->dataCount();
    const int32_t length = self->arrays_.length();
    auto copy = makeNode(editor, length, keys, self->shift_, self->high_);
    copy->dataMap_ = self->dataMap_;
    copy->collisionsMap_ = self->collisionsMap_;
    if (length == 0) return copy;
    std::copy_n(self->arrays_.keys(), keys, copy->arrays_.keys());
    std::copy_n(self->arrays_.slots(), length, copy->arrays_.slots());
    return copy;
  }

  // kReplace changes one slot and nothing else: no key moves, and in place no array is made.
  enum class Edit { kKeep, kInsert, kRemove, kReplace };
  static int32_t Grown(int32_t n, Edit edit) { return n + (edit == Edit::kInsert) - (edit == Edit::kRemove); }

  // `length` elements of `in` moved (or copied) to `out`, with `element` inserted at (or the element
  // removed from) `at`.
  template <bool kMove, class T>
  static void TransferEdited(T* in, int32_t length, T* out, Edit edit, int32_t at, T element) {
    const auto transfer = [](T* first, T* last, T* to) {
      if constexpr (kMove) {
        std::move(first, last, to);
      } else {
        std::copy(first, last, to);
      }
    };
    if (edit == Edit::kKeep) {
      transfer(in, in + length, out);
    } else if (edit == Edit::kInsert) {
      transfer(in, in + at, out);
      out[at] = std::move(element);
      transfer(in + at, in + length, out + at + 1);
    } else {
      transfer(in, in + at, out);
      transfer(in + at + 1, in + length, out + at);
    }
  }

  // Fills `out` (sized by Grown) with the arrays of `node` (its bitmaps not changed yet, owning all its
  // slots) with one key and one slot each kept, inserted or removed; its old ones are moved from.
  static void MoveEditedInto(const RadixTrieNode& node, Arrays& out, Edit keyEdit, int32_t keyAt, int32_t key,
                             Edit slotEdit, int32_t slotAt, Slot slot) {
    const Arrays& from = node.arrays_;
    TransferEdited<true>(from.keys(), node.dataCount(), out.keys(), keyEdit, keyAt, key);
    TransferEdited<true>(from.slots(), from.length(), out.slots(), slotEdit, slotAt, std::move(slot));
  }

  // This node open to `editor`, with its arrays edited as MoveEditedInto does: in place when it is open to
  // `editor` already, else a copy that borrows this node's slots (see borrowSlots).
  static Ptr editedNode(const Ptr& self, uint64_t editor, Edit keyEdit, int32_t keyAt, int32_t key, Edit slotEdit,
                        int32_t slotAt, Slot slot) {
    const int32_t length = Grown(self->arrays_.length(), slotEdit);
    const int32_t keys = Grown(self->dataCount(), keyEdit);
    if (self->openTo(editor)) {
      self->ownAll();
      if (slotEdit == Edit::kReplace) {
        self->arrays_.slots()[slotAt] = std::move(slot);
        return self;
      }
      Arrays out(length, keys);
      MoveEditedInto(*self, out, keyEdit, keyAt, key, slotEdit, slotAt, std::move(slot));
      self->arrays_ = std::move(out);
      return self;
    }
    auto copy = makeNode(editor, length, keys, self->shift_, self->high_);
    copy->dataMap_ = self->dataMap_;
    copy->collisionsMap_ = self->collisionsMap_;
    TransferEdited<false>(self->arrays_.keys(), self->dataCount(), copy->arrays_.keys(), keyEdit, keyAt, key);
    copy->borrowSlots(self, slotEdit, slotAt, std::move(slot));
    return copy;
  }

  // The slots of this new node (value-initialised, `from`'s length edited by `edit`) as images of
  // `from`'s, borrowed (see borrowed_slots.h), with `element` placed at `at` as the edit says.
  void borrowSlots(const Ptr& from, Edit edit, int32_t at, Slot element) {
    const int32_t inLength = from->arrays_.length();
    const Slot* in = from->arrays_.slots();
    Slot* out = arrays_.slots();
    const uint32_t below = util::SlotsBelow(static_cast<uint32_t>(at));
    // The slots that `from` owns itself, which this copy must count: it may outlive `from`.
    const uint32_t fromOwned = from->origin_ ? from->owned_ : 0;
    uint32_t owned = 0;
    switch (edit) {
      case Edit::kKeep:
      case Edit::kReplace:
        util::CopyImages(in, in + inLength, out);
        owned = edit == Edit::kReplace ? fromOwned & ~bit(at) : fromOwned;
        break;
      case Edit::kInsert:
        util::CopyImages(in, in + at, out);
        util::CopyImages(in + at, in + inLength, out + at + 1);
        owned = (fromOwned & below) | ((fromOwned & ~below) << 1);
        break;
      case Edit::kRemove:
        util::CopyImages(in, in + at, out);
        util::CopyImages(in + at + 1, in + inLength, out + at);
        owned = (fromOwned & below) | ((fromOwned >> 1) & ~below);
        break;
    }
    util::CountUses(out, owned);
    if (edit == Edit::kInsert || edit == Edit::kReplace) {
      ::new (static_cast<void*>(out + at)) Slot(std::move(element));  // over an image: nothing to release
      owned |= bit(at);
    }
    owned_ = owned;
    if (util::PopCount(owned_) > util::kMostOwnedWhileBorrowing || util::PopCount(owned_) == arrays_.length()) {
      countImages();  // while `from` keeps them alive: this copy borrows nothing
      return;
    }
    if (from->origin_) {
      origin_ = from->origin_;
    } else {
      from->lent_.lend();
      origin_ = from;
    }
  }

  // Whether an edit under `editor` may change this node in place: a lent node never changes again.
  bool openTo(uint64_t editor) const { return editor_ == editor && !lent_.lent(); }

  // In place: this node owns every slot, and borrows nothing.
  void ownAll() {
    if (!origin_) return;
    countImages();
    origin_.reset();
  }

  // In place: every slot that is not owned yet gets a count of its own.
  void countImages() {
    util::CountUnowned(arrays_.slots(), static_cast<uint32_t>(arrays_.length()), owned_);
    owned_ = 0;
  }

  // In place: data entries after dataIndex and children before collisionIndex move down one.
  static void replaceDataWithCollision(Slot* buffer, int32_t dataIndex, int32_t collisionIndex, Slot node) {
    if (collisionIndex > dataIndex) std::move(buffer + dataIndex + 1, buffer + collisionIndex + 1, buffer + dataIndex);
    buffer[collisionIndex] = std::move(node);
  }

  // In place: the elements from dataIndex up to the collision move up one.
  static void replaceCollisionWithData(Slot* buffer, int32_t dataIndex, int32_t collisionIndex, Slot value) {
    if (collisionIndex > dataIndex) std::move_backward(buffer + dataIndex, buffer + collisionIndex, buffer + collisionIndex + 1);
    buffer[dataIndex] = std::move(value);
  }

  // What a look-up reads comes first, so that it shares a cache line with the node's use count.
  Arrays arrays_;
  uint32_t dataMap_ = 0;
  uint32_t collisionsMap_ = 0;
  uint32_t high_ = 0;
  int8_t shift_ = 0;
  util::LendMark lent_;
  uint32_t owned_ = 0;
  uint64_t editor_;
  // Keeps the images' targets alive; a node that borrows releases its arrays before its members go.
  Ptr origin_;
};

namespace RadixTrieFuncs {

template <class V>
RadixTrie<V> emptyRoot(const util::Editor& editor) {
  return RadixTrieNode<V>::emptyRoot(editor.id());
}

template <class V>
const V* get(const RadixTrie<V>& root, int32_t key) {
  return root->getIntObject(key);
}

// Whether the trie holds every key; fastest for keys in ascending trie order.
template <class V>
bool holdsAll(const RadixTrie<V>& root, std::span<const int32_t> keys) {
  return root->holdsAll(keys);
}

// The trie with the value under key replaced by f(current or nullptr), which gives std::optional<V>
// (none removes the key). A null editor makes this a purely persistent change.
template <class V, class F>
RadixTrie<V> update(const RadixTrie<V>& root, const util::Editor* editor, int32_t key, F&& f) {
  if (editor != nullptr) return RadixTrieNode<V>::updateRoot(root, key, f, editor->id());
  const util::Editor fresh;
  return RadixTrieNode<V>::updateRoot(root, key, f, fresh.id());
}

template <class V>
RadixTrie<V> put(const RadixTrie<V>& root, const util::Editor* editor, int32_t key, V value) {
  return update(root, editor, key, [&value](const V*) { return std::optional<V>(std::move(value)); });
}

template <class V>
RadixTrie<V> remove(const RadixTrie<V>& root, const util::Editor* editor, int32_t key) {
  return update(root, editor, key, [](const V*) { return std::optional<V>(); });
}

// As putAll, with each value already in the leaf the trie keeps (`RadixTrieNode<V>::Leaf`), so a caller
// that builds the values makes each one in its place. No leaf may be empty. The leaves are taken over:
// they are moved out of the span.
template <class V>
RadixTrie<V> putAllLeaves(const RadixTrie<V>& root, const util::Editor* editor,
                          std::span<typename RadixTrieNode<V>::Entry> leaves) {
  for (const auto& [key, leaf] : leaves) {
    if constexpr (detail::IsNullable<typename RadixTrieNode<V>::Leaf>::value) {
      if (!leaf) throw util::IllegalArgumentException("absent value for key " + std::to_string(key));
    }
  }
  if (editor != nullptr) return RadixTrieNode<V>::putAll(root, editor->id(), leaves);
  const util::Editor fresh;
  return RadixTrieNode<V>::putAll(root, fresh.id(), leaves);
}

template <class V>
RadixTrie<V> putAllLeaves(const RadixTrie<V>& root, const util::Editor* editor,
                          std::vector<typename RadixTrieNode<V>::Entry> leaves) {
  return putAllLeaves(root, editor, std::span<typename RadixTrieNode<V>::Entry>(leaves));
}

// The trie holding every entry too (of equal keys the last one wins), as if put one by one: each node
// that the entries reach is made once at its final size and stamped with the editor, and every node
// they do not reach is shared. The nodes of `root` are never changed. No value may be absent.
template <class V>
RadixTrie<V> putAll(const RadixTrie<V>& root, const util::Editor* editor, std::vector<std::pair<int32_t, V>> entries) {
  if constexpr (detail::kStoredInline<V>) {
    return putAllLeaves<V>(root, editor, std::span<std::pair<int32_t, V>>(entries));  // a value is its own leaf
  } else {
    std::vector<typename RadixTrieNode<V>::Entry> leaves;
    leaves.reserve(entries.size());
    for (auto& [key, value] : entries) leaves.emplace_back(key, detail::Store(std::move(value)));
    return putAllLeaves<V>(root, editor, std::move(leaves));
  }
}

}  // namespace RadixTrieFuncs

}  // namespace quill::radixTrie
