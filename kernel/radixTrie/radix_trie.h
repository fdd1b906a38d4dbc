#pragma once
// A persistent map from 32-bit keys to values: a bitmap-compressed radix tree of fan-out 32, five key
// bits per level (shifts 0, 5, ..., 30), at most seven levels deep.
//
// Every node carries the id of the `util::Editor` it was made under. An update that presents that editor
// changes the node in place; any other editor copies the nodes on the key's path (once per editor) and
// leaves the old tree as it was. A trie whose editor nobody presents any more is immutable and may be
// read from any number of threads.
//
// Node layout: `ints` holds the keys of the data entries in ascending slot order (absent when there are
// none); `buffer` holds their values in the same order, followed by the child nodes in reverse slot
// order (the child of the lowest slot is the last element). The array lengths follow from the two
// bitmaps, so a node can never disagree with its bitmaps.
//
// Values are never absent: an update whose function gives no value (std::nullopt, or an empty pointer
// for pointer-like values) removes the key.
//
//   RadixTrie<Datom> t = RadixTrieNode<Datom>::EMPTY();
//   t = RadixTrieFuncs::put(t, &editor, 42, datom);
//   if (const Datom* d = RadixTrieFuncs::get(t, 42)) ...

#include "kernel/base/editor.h"
#include "kernel/base/errors.h"
#include "kernel/base/record.h"

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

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

}  // namespace detail

template <class V>
class RadixTrieNode {
 public:
  using Ptr = RadixTrie<V>;
  using Slot = std::variant<V, Ptr>;

  // The shared empty trie; its editor is private, so it is never changed in place.
  static const Ptr& EMPTY() {
    static const util::Editor privateEditor;
    static const Ptr empty = std::make_shared<RadixTrieNode>(Private{}, privateEditor.id());
    return empty;
  }

  static int32_t tinyInt(int32_t key, int32_t shift) { return (key >> shift) & 0x1f; }
  static uint32_t bit(int32_t slot) { return uint32_t{1} << slot; }
  static int32_t bitsBefore(uint32_t map, uint32_t bit) { return std::popcount(map & (bit - 1)); }

  // Lookup from this node at the level of `shift`.
  const V* getIntObject(int32_t key, int32_t shift) const {
    const RadixTrieNode* node = this;
    for (;; shift += 5) {
      const uint32_t b = bit(tinyInt(key, shift));
      if (node->dataMap_ & b) {
        const int32_t d = bitsBefore(node->dataMap_, b);
        return node->ints_[d] == key ? &node->valueAt(d) : nullptr;
      }
      if (!(node->collisionsMap_ & b)) return nullptr;
      node = node->childAt(node->collisionIndex(b)).get();
    }
  }

  // The update of `self` at the level of `shift`: f(current or nullptr) gives the new value or none.
  template <class F>
  static Ptr updateIntObject(const Ptr& self, int32_t key, int32_t shift, F& f, uint64_t editor) {
    const uint32_t b = bit(tinyInt(key, shift));
    const int32_t d = bitsBefore(self->dataMap_, b);
    const int32_t c = self->collisionIndex(b);

    if (self->dataMap_ & b) {
      const int32_t existing = self->ints_[d];
      const V& old = self->valueAt(d);
      if (existing != key) {
        std::optional<V> v = detail::Present<V>(f(static_cast<const V*>(nullptr)));
        if (!v) return self;
        Ptr sub = makeCollision(key, std::move(*v), existing, old, shift + 5, editor);
        Ptr e = editable(self, editor);
        e->ints_ = RemoveAt(e->ints_.get(), e->dataCount(), d);
        e->dataMap_ &= ~b;
        e->collisionsMap_ |= b;
        replaceDataWithCollision(e->buffer_.get(), d, c, Slot(std::in_place_index<1>, std::move(sub)));
        return e;
      }
      std::optional<V> v = detail::Present<V>(f(&old));
      if (!v) {
        Ptr e = editable(self, editor);
        e->buffer_ = RemoveAt(e->buffer_.get(), e->bufferLength(), d);
        e->ints_ = RemoveAt(e->ints_.get(), e->dataCount(), d);
        e->dataMap_ &= ~b;
        return e;
      }
      if (detail::Same(*v, old)) return self;
      Ptr e = editable(self, editor);
      e->buffer_[d].template emplace<0>(std::move(*v));
      return e;
    }

    if (self->collisionsMap_ & b) {
      const Ptr& child = self->childAt(c);
      Ptr n = updateIntObject(child, key, shift + 5, f, editor);
      // The pull-up is checked before the identity test: a child edited in place that is left with one
      // entry must still move up, or the trie would keep single-entry (and later empty) nodes below the root.
      if (n->collisionsMap_ == 0 && std::popcount(n->dataMap_) == 1) {
        Ptr e = editable(self, editor);
        e->ints_ = InsertAt(e->ints_.get(), e->dataCount(), d, n->ints_[0]);
        e->collisionsMap_ &= ~b;
        e->dataMap_ |= b;
        replaceCollisionWithData(e->buffer_.get(), d, c, Slot(std::in_place_index<0>, n->valueAt(0)));
        return e;
      }
      if (n->collisionsMap_ == 0 && n->dataMap_ == 0) {
        // Not reachable once pull-ups happen (a child never shrinks below one entry); drop the slot.
        Ptr e = editable(self, editor);
        e->buffer_ = RemoveAt(e->buffer_.get(), e->bufferLength(), c);
        e->collisionsMap_ &= ~b;
        return e;
      }
      if (n == child) return self;
      Ptr e = editable(self, editor);
      e->buffer_[c].template emplace<1>(std::move(n));
      return e;
    }

    std::optional<V> v = detail::Present<V>(f(static_cast<const V*>(nullptr)));
    if (!v) return self;
    Ptr e = editable(self, editor);
    e->ints_ = InsertAt(e->ints_.get(), e->dataCount(), d, key);
    e->buffer_ = InsertAt(e->buffer_.get(), e->bufferLength(), d, Slot(std::in_place_index<0>, std::move(*v)));
    e->dataMap_ |= b;
    return e;
  }

  // The subtree at the level of `shift` holding two different keys that met in one slot above.
  static Ptr makeCollision(int32_t k1, V v1, int32_t k2, const V& v2, int32_t shift, uint64_t editor) {
    if (shift > 30) throw util::IllegalStateException("keys " + std::to_string(k1) + " and " + std::to_string(k2) +
                                                      " share every slot");
    const int32_t s1 = tinyInt(k1, shift);
    const int32_t s2 = tinyInt(k2, shift);
    auto node = std::make_shared<RadixTrieNode>(Private{}, editor);
    if (s1 == s2) {
      node->collisionsMap_ = bit(s1);
      node->buffer_.reset(new Slot[1]{Slot(std::in_place_index<1>, makeCollision(k1, std::move(v1), k2, v2, shift + 5, editor))});
      return node;
    }
    node->dataMap_ = bit(s1) | bit(s2);
    Slot first(std::in_place_index<0>, std::move(v1));
    Slot second(std::in_place_index<0>, v2);
    if (s1 < s2) {
      node->ints_.reset(new int32_t[2]{k1, k2});
      node->buffer_.reset(new Slot[2]{std::move(first), std::move(second)});
    } else {
      node->ints_.reset(new int32_t[2]{k2, k1});
      node->buffer_.reset(new Slot[2]{std::move(second), std::move(first)});
    }
    return node;
  }

  // Walks the node's own entries in slot order, then its children in slot order; false when f stopped it.
  template <class F>
  bool reduce(F&& f) const {
    const int32_t data = dataCount();
    for (int32_t i = 0; i < data; ++i) {
      const RadixTrieReduceDecision decision = f(ints_[i], valueAt(i));
      if (!decision.continueReduce) return false;
    }
    const int32_t children = std::popcount(collisionsMap_);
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
  bool hasInts() const { return ints_ != nullptr; }
  std::span<const int32_t> ints() const { return {ints_.get(), static_cast<size_t>(dataCount())}; }
  int32_t bufferLength() const { return std::popcount(dataMap_) + std::popcount(collisionsMap_); }
  // The buffer element at `i` as a value (data region) or a child node (child region).
  const V& valueAt(int32_t i) const {
    if (const V* v = i >= 0 && i < dataCount() ? std::get_if<0>(&buffer_[i]) : nullptr) return *v;
    throw util::IndexOutOfBoundsException("no value at buffer index " + std::to_string(i));
  }
  const Ptr& childAt(int32_t i) const {
    if (const Ptr* n = i >= dataCount() && i < bufferLength() ? std::get_if<1>(&buffer_[i]) : nullptr) return *n;
    throw util::IndexOutOfBoundsException("no child at buffer index " + std::to_string(i));
  }

 private:
  struct Private {};

 public:
  RadixTrieNode(Private, uint64_t editor) : editor_(editor) {}

 private:
  int32_t dataCount() const { return std::popcount(dataMap_); }
  int32_t collisionIndex(uint32_t b) const { return bufferLength() - 1 - bitsBefore(collisionsMap_, b); }

  // This node when it is open to `editor`, else a copy of it stamped with `editor`.
  static Ptr editable(const Ptr& self, uint64_t editor) {
    if (self->editor_ == editor) return self;
    auto copy = std::make_shared<RadixTrieNode>(Private{}, editor);
    copy->dataMap_ = self->dataMap_;
    copy->collisionsMap_ = self->collisionsMap_;
    const int32_t data = self->dataCount();
    const int32_t length = self->bufferLength();
    if (data > 0) copy->ints_.reset(new int32_t[data]);
    std::copy(self->ints_.get(), self->ints_.get() + data, copy->ints_.get());
    if (length > 0) copy->buffer_.reset(new Slot[length]);
    std::copy(self->buffer_.get(), self->buffer_.get() + length, copy->buffer_.get());
    return copy;
  }

  // A new array one longer with `element` at `index`.
  template <class T>
  static std::unique_ptr<T[]> InsertAt(T* array, int32_t length, int32_t index, T element) {
    std::unique_ptr<T[]> out(new T[length + 1]);
    std::move(array, array + index, out.get());
    out[index] = std::move(element);
    std::move(array + index, array + length, out.get() + index + 1);
    return out;
  }

  // A new array one shorter without the element at `index`; none when it held only that element.
  template <class T>
  static std::unique_ptr<T[]> RemoveAt(T* array, int32_t length, int32_t index) {
    if (length == 1) return nullptr;
    std::unique_ptr<T[]> out(new T[length - 1]);
    std::move(array, array + index, out.get());
    std::move(array + index + 1, array + length, out.get() + index);
    return out;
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

  std::unique_ptr<int32_t[]> ints_;
  std::unique_ptr<Slot[]> buffer_;
  uint32_t dataMap_ = 0;
  uint32_t collisionsMap_ = 0;
  uint64_t editor_;
};

namespace RadixTrieFuncs {

template <class V>
const V* get(const RadixTrie<V>& root, int32_t key) {
  return root->getIntObject(key, 0);
}

// The trie with the value under key replaced by f(current or nullptr), which gives std::optional<V>
// (none removes the key). A null editor makes this a purely persistent change.
template <class V, class F>
RadixTrie<V> update(const RadixTrie<V>& root, const util::Editor* editor, int32_t key, F&& f) {
  if (editor != nullptr) return RadixTrieNode<V>::updateIntObject(root, key, 0, f, editor->id());
  const util::Editor fresh;
  return RadixTrieNode<V>::updateIntObject(root, key, 0, f, fresh.id());
}

template <class V>
RadixTrie<V> put(const RadixTrie<V>& root, const util::Editor* editor, int32_t key, V value) {
  return update(root, editor, key, [&value](const V*) { return std::optional<V>(std::move(value)); });
}

template <class V>
RadixTrie<V> remove(const RadixTrie<V>& root, const util::Editor* editor, int32_t key) {
  return update(root, editor, key, [](const V*) { return std::optional<V>(); });
}

}  // namespace RadixTrieFuncs

}  // namespace quill::radixTrie
