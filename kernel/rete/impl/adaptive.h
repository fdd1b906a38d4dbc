/*
 * Keeps the contents of a set or map in one of three storages, single_, list_ or hash_, with form_
 * naming the one in use. Reads switch on form_ and touch only that storage; adding and removing
 * move the elements to another storage when the size crosses a limit, and change form_ in the same
 * step. Iterators and views read the collection's storage directly, so a change of form under them
 * leaves them pointing at the wrong place. PtrHash serves collections whose elements or keys are
 * pointers compared by address.
 */
#pragma once
// AdaptiveSet and AdaptiveMap: the rete's many small collections change their storage with their
// size: nothing when empty, the element itself when single, a short list searched by equality (up to
// 8 elements, or 4 entries), a hash container beyond. Both shrink at the sizes they grow at.
// Single-owner, single-thread; a walk must not overlap a change of the same collection.

#include "kernel/base/errors.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quill::kernel::rete::impl {

// Both limits are the largest size a list may have: a set is a list from 2 to 8 elements and
// hashes from the 9th, a map is a list from 2 to 4 entries and hashes from the 5th.
inline constexpr int32_t kSetListLimit = 8;
inline constexpr int32_t kMapListLimit = 4;

[[noreturn]] inline void NotYetImplemented() {
  throw util::NotImplementedError("An operation is not implemented: Not yet implemented");
}
// Being noreturn, it can end the default branch of a switch in a function that returns a value.
[[noreturn]] inline void Unreachable() { throw util::IllegalStateException("unreachable"); }

// The shared iterator over nothing.
struct EmptyIterator {
  bool hasNext() const { return false; }
  [[noreturn]] void next() const { throw util::NoSuchElementException(); }
  [[noreturn]] void remove() const { throw util::UnsupportedOperationException("Operation is not supported for read-only collection"); }
};
struct UtilFuncs {
  // One stateless instance serves all callers; it is built on the first call and lives until the
  // program ends, so the reference may be kept.
  static const EmptyIterator& emptyIterator() {
    static const EmptyIterator instance;
    return instance;
  }
};

// After each add or remove the size alone decides the form: 0 is kEmpty, 1 is kSingle, 2 to 8 is
// kList, 9 or more is kHash. Code that changes the storage must keep this true, because size() and
// isEmpty() answer from form_.
template <class E, class H = std::hash<E>, class Eq = std::equal_to<E>>
class AdaptiveSet {
 public:
  enum Form : int32_t { kEmpty = 0, kSingle = 1, kList = 2, kHash = 3 };
  using HashSet = std::unordered_set<E, H, Eq>;

  AdaptiveSet() = default;
  // Deleting the copy operations also keeps the compiler from supplying moves, so a set stays in
  // the object that holds it and is passed by reference or pointer.
  AdaptiveSet(const AdaptiveSet&) = delete;
  AdaptiveSet& operator=(const AdaptiveSet&) = delete;
  virtual ~AdaptiveSet() = default;

  int32_t form() const { return form_; }

  // Returns whether the set grew. When an equal element is already present it stays and e is
  // dropped.
  bool add(const E& e) {
    switch (form_) {
      case kEmpty:
        single_.emplace(e);
        form_ = kSingle;
        return true;
      case kSingle:
        if (Eq()(*single_, e)) return false;
        // The older element goes first, which keeps the list in insertion order.
        list_ = {std::move(*single_), e};
        single_.reset();
        form_ = kList;
        return true;
      case kList:
        if (ListFind(e) != list_.end()) return false;
        // Tested before inserting: with 8 elements in the list, a new one builds the hash set from
        // those 8 and becomes the 9th, while with 7 it is simply appended.
        if (static_cast<int32_t>(list_.size()) == kSetListLimit) {
          hash_ = std::make_unique<HashSet>(list_.begin(), list_.end());
          hash_->insert(e);
          list_.clear();
          form_ = kHash;
        } else {
          list_.push_back(e);
        }
        return true;
      case kHash: return hash_->insert(e).second;
      default: Unreachable();
    }
  }

  template <class Range>
  bool addAll(const Range& elements) {
    bool any = false;
    // add stands on the left so that it runs for each element; with any first, the short circuit
    // would skip the rest after the first success.
    for (const auto& e : elements) any = add(e) || any;
    return any;
  }

  // Returns whether an equal element was found and taken out, moving the rest to a smaller form
  // when the size calls for it.
  bool remove(const E& e) {
    switch (form_) {
      case kEmpty: return false;
      case kSingle:
        if (!Eq()(*single_, e)) return false;
        single_.reset();
        form_ = kEmpty;
        return true;
      case kList: {
        auto at = ListFind(e);
        if (at == list_.end()) return false;
        list_.erase(at);
        // A list has at least 2 elements, so a removal can leave 1 but never 0, and the empty form
        // is reached only through the single one.
        if (list_.size() == 1) {
          single_.emplace(std::move(list_.front()));
          list_.clear();
          form_ = kSingle;
        }
        return true;
      }
      case kHash: {
        if (hash_->erase(e) == 0) return false;
        // Elements leave one at a time, so going from 9 to 8 always meets this equality. The new
        // list takes the hash set's order; the insertion order from before hashing is not
        // recovered.
        if (static_cast<int32_t>(hash_->size()) == kSetListLimit) {
          list_.assign(hash_->begin(), hash_->end());
          hash_.reset();
          form_ = kList;
        }
        return true;
      }
      default: Unreachable();
    }
  }

  bool contains(const E& e) const {
    switch (form_) {
      case kEmpty: return false;
      case kSingle: return Eq()(*single_, e);
      case kList: return ListFind(e) != list_.end();
      case kHash: return hash_->count(e) != 0;
      default: Unreachable();
    }
  }
  template <class Range>
  bool containsAll(const Range& elements) const {
    // Stops at the first element that is missing; an empty range gives true.
    for (const auto& e : elements) {
      if (!contains(e)) return false;
    }
    return true;
  }

  int32_t size() const {
    switch (form_) {
      case kEmpty: return 0;
      case kSingle: return 1;
      case kList: return static_cast<int32_t>(list_.size());
      case kHash: return static_cast<int32_t>(hash_->size());
      default: Unreachable();
    }
  }
  bool isEmpty() const { return form_ == kEmpty; }

  // Calls f with each element in iteration order (insertion order up to the hash form).
  template <class F>
  void forEach(F&& f) const {
    switch (form_) {
      case kEmpty: return;
      case kSingle: f(*single_); return;
      case kList:
        for (const E& e : list_) f(e);
        return;
      case kHash:
        for (const E& e : *hash_) f(e);
        return;
      default: Unreachable();
    }
  }
  std::vector<E> toArray() const {
    std::vector<E> out;
    out.reserve(size());
    forEach([&](const E& e) { out.push_back(e); });
    return out;
  }

  // A walk over the storage of the form the set has now; removal through it is not implemented.
  class Iterator {
   public:
    // Fixes the form at construction. In the single form the element is copied into the iterator,
    // where its presence also means that it has not been returned yet.
    explicit Iterator(const AdaptiveSet& set) : set_(&set), form_(set.form_) {
      if (form_ == kSingle) single_ = *set.single_;
      if (form_ == kHash) at_ = set.hash_->begin();
    }
    bool hasNext() const {
      switch (form_) {
        case kEmpty: return false;
        case kSingle: return single_.has_value();
        case kList: return index_ < set_->list_.size();
        // Only kHash is left here, the other three forms having been handled above.
        default: return at_ != set_->hash_->end();
      }
    }
    E next() {
      if (!hasNext()) throw util::NoSuchElementException();
      switch (form_) {
        case kSingle: {
          E e = std::move(*single_);
          // An optional still has a value after that value is moved out, so without the reset
          // hasNext would stay true and the element would come twice.
          single_.reset();
          return e;
        }
        case kList: return set_->list_[index_++];
        default: return *at_++;
      }
    }
    [[noreturn]] void remove() { NotYetImplemented(); }

   private:
    const AdaptiveSet* set_;
    int32_t form_;
    std::optional<E> single_;
    size_t index_ = 0;
    typename HashSet::const_iterator at_{};
  };
  Iterator iterator() const { return Iterator(*this); }

 private:
  // A linear search by Eq alone, without hashing; end() means absent. The overload below gives the
  // mutable iterator that remove works with.
  auto ListFind(const E& e) const {
    for (auto it = list_.begin(); it != list_.end(); ++it) {
      if (Eq()(*it, e)) return it;
    }
    return list_.end();
  }
  auto ListFind(const E& e) {
    for (auto it = list_.begin(); it != list_.end(); ++it) {
      if (Eq()(*it, e)) return it;
    }
    return list_.end();
  }

  // Only the storage named by form_ holds elements: the optional and the list are emptied when
  // left, and hash_ is null outside the hash form, so it may be dereferenced only there.
  std::optional<E> single_;
  std::vector<E> list_;
  std::unique_ptr<HashSet> hash_;
  int32_t form_ = kEmpty;
};

// The map follows the set's scheme with a lower list limit. VH and VEq play no part in lookup:
// they serve hashCode, operator== and the entry view's contains.
template <class K, class V, class KH = std::hash<K>, class KEq = std::equal_to<K>, class VH = std::hash<V>,
          class VEq = std::equal_to<V>>
class AdaptiveMap {
 public:
  enum Form : int32_t { kEmpty = 0, kSingle = 1, kList = 2, kHash = 3 };
  using HashMap = std::unordered_map<K, V, KH, KEq>;
  using Entry = std::pair<K, V>;

  AdaptiveMap() = default;
  AdaptiveMap(const AdaptiveMap&) = delete;
  AdaptiveMap& operator=(const AdaptiveMap&) = delete;
  AdaptiveMap(AdaptiveMap&&) = default;
  AdaptiveMap& operator=(AdaptiveMap&&) = default;

  int32_t form() const { return form_; }

  // The value under k, or nullptr.
  const V* get(const K& k) const { return const_cast<AdaptiveMap*>(this)->get(k); }
  // The pointer leads into the current storage, so it must not be used after a put or remove that
  // could move the entries, such as the put that turns a single entry into a list.
  V* get(const K& k) {
    switch (form_) {
      case kEmpty: return nullptr;
      case kSingle: return KEq()(single_->first, k) ? &single_->second : nullptr;
      case kList: {
        auto at = ListFind(k);
        return at == list_.end() ? nullptr : &at->second;
      }
      case kHash: {
        auto at = hash_->find(k);
        return at == hash_->end() ? nullptr : &at->second;
      }
      default: Unreachable();
    }
  }
  // Tests for the slot and not for its content, so a key that holds a null pointer still counts as
  // present.
  bool containsKey(const K& k) const { return get(k) != nullptr; }

  // The value replaced, or none when k was new. An overwritten entry keeps its place.
  std::optional<V> put(const K& k, V v) {
    switch (form_) {
      case kEmpty:
        single_.emplace(k, std::move(v));
        form_ = kSingle;
        return std::nullopt;
      case kSingle:
        // Replacing a value leaves the size as it was, so the form stays too; the old value is
        // moved out to the caller.
        if (KEq()(single_->first, k)) return std::exchange(single_->second, std::move(v));
        list_.clear();
        list_.push_back(std::move(*single_));
        list_.emplace_back(k, std::move(v));
        single_.reset();
        form_ = kList;
        return std::nullopt;
      case kList: {
        if (auto at = ListFind(k); at != list_.end()) return std::exchange(at->second, std::move(v));
        // With 4 entries in the list, a new key moves them all to the hash map and becomes the
        // 5th. An existing key has already returned above, so overwriting never triggers the move.
        if (static_cast<int32_t>(list_.size()) == kMapListLimit) {
          hash_ = std::make_unique<HashMap>();
          for (auto& e : list_) hash_->emplace(std::move(e.first), std::move(e.second));
          hash_->emplace(k, std::move(v));
          list_.clear();
          form_ = kHash;
        } else {
          list_.emplace_back(k, std::move(v));
        }
        return std::nullopt;
      }
      case kHash: {
        // try_emplace leaves v untouched when the key exists, which is why v can still be moved
        // into the old slot two lines below.
        auto [at, inserted] = hash_->try_emplace(k, std::move(v));
        if (inserted) return std::nullopt;
        return std::exchange(at->second, std::move(v));
      }
      default: Unreachable();
    }
  }

  // Hands back the removed value, or none when k is absent. The value is moved out before its slot
  // is destroyed.
  std::optional<V> remove(const K& k) {
    switch (form_) {
      case kEmpty: return std::nullopt;
      case kSingle: {
        if (!KEq()(single_->first, k)) return std::nullopt;
        V old = std::move(single_->second);
        single_.reset();
        form_ = kEmpty;
        return old;
      }
      case kList: {
        auto at = ListFind(k);
        if (at == list_.end()) return std::nullopt;
        V old = std::move(at->second);
        list_.erase(at);
        if (list_.size() == 1) {
          single_.emplace(std::move(list_.front()));
          list_.clear();
          form_ = kSingle;
        }
        return old;
      }
      case kHash: {
        auto at = hash_->find(k);
        if (at == hash_->end()) return std::nullopt;
        V old = std::move(at->second);
        hash_->erase(at);
        if (static_cast<int32_t>(hash_->size()) == kMapListLimit) {
          list_.clear();
          // Keys in an unordered_map are const, so they are copied while the values are moved.
          // This runs when a removal takes the map from 5 entries to 4.
          for (auto& e : *hash_) list_.emplace_back(e.first, std::move(e.second));
          hash_.reset();
          form_ = kList;
        }
        return old;
      }
      default: Unreachable();
    }
  }

  // The value under k, first putting make() there when k is absent.
  template <class F>
  V& getOrPut(const K& k, F&& make) {
    if (V* found = get(k)) return *found;
    put(k, make());
    // Looked up again because put may have moved the entries to another storage. The reference
    // returned is valid only until the next such move.
    return *get(k);
  }

  int32_t size() const {
    switch (form_) {
      case kEmpty: return 0;
      case kSingle: return 1;
      case kList: return static_cast<int32_t>(list_.size());
      case kHash: return static_cast<int32_t>(hash_->size());
      default: Unreachable();
    }
  }
  bool isEmpty() const { return form_ == kEmpty; }
  // Empties all three storages whatever the form, so the next put starts again from the single
  // form.
  void clear() {
    single_.reset();
    list_.clear();
    hash_.reset();
    form_ = kEmpty;
  }

  // Calls f(key, value) per entry in iteration order (insertion order of the keys up to the hash form).
  template <class F>
  void forEachEntry(F&& f) const {
    switch (form_) {
      case kEmpty: return;
      case kSingle: f(single_->first, single_->second); return;
      case kList:
        for (const auto& e : list_) f(e.first, e.second);
        return;
      case kHash:
        for (const auto& e : *hash_) f(e.first, e.second);
        return;
      default: Unreachable();
    }
  }
  std::vector<Entry> entryArray() const {
    std::vector<Entry> out;
    forEachEntry([&](const K& k, const V& v) { out.emplace_back(k, v); });
    return out;
  }

  // Read-only keys: a live view in the hash form, a snapshot in the others.
  class Keys {
   public:
    // live_ is set only for a map that was in the hash form when keys() was called; otherwise the
    // snapshot answers, and it does not follow later changes.
    int32_t size() const { return live_ ? static_cast<int32_t>(live_->size()) : static_cast<int32_t>(snapshot_.size()); }
    bool contains(const K& k) const {
      if (live_) return live_->count(k) != 0;
      for (const K& s : snapshot_) {
        if (KEq()(s, k)) return true;
      }
      return false;
    }
    std::vector<K> toArray() const {
      if (!live_) return snapshot_;
      std::vector<K> out;
      for (const auto& e : *live_) out.push_back(e.first);
      return out;
    }
    [[noreturn]] bool add(const K&) { throw util::UnsupportedOperationException(); }
    [[noreturn]] bool remove(const K&) { throw util::UnsupportedOperationException(); }

   private:
    friend class AdaptiveMap;
    const HashMap* live_ = nullptr;
    std::vector<K> snapshot_;
  };
  Keys keys() const {
    Keys out;
    if (form_ == kHash) {
      // A bare pointer to storage the map owns: the view must be dropped before the map goes away
      // or shrinks out of the hash form, which frees that storage.
      out.live_ = hash_.get();
    } else {
      out.snapshot_.reserve(kSetListLimit);
      forEachEntry([&](const K& k, const V&) { out.snapshot_.push_back(k); });
    }
    return out;
  }
  [[noreturn]] void values() const { NotYetImplemented(); }

  // The entry view: a new object per request, bound to the map.
  class Entries {
   public:
    // Holds only a pointer, so size and contains follow later changes of the map, and the map must
    // outlive the view.
    explicit Entries(const AdaptiveMap& map) : map_(&map) {}
    int32_t size() const { return map_->size(); }
    class Iterator {
     public:
      explicit Iterator(const AdaptiveMap& map) : map_(&map), form_(map.form_) {
        if (form_ == kHash) at_ = map.hash_->begin();
      }
      bool hasNext() const {
        switch (form_) {
          case kEmpty: return false;
          // The entry is read from the map itself, not from a copy as in the set's iterator, so a
          // flag records that it has been returned.
          case kSingle: return !done_;
          case kList: return index_ < map_->list_.size();
          default: return at_ != map_->hash_->end();
        }
      }
      Entry next() {
        if (!hasNext()) throw util::NoSuchElementException();
        switch (form_) {
          case kSingle:
            done_ = true;
            return *map_->single_;
          case kList: return map_->list_[index_++];
          default: return *at_++;
        }
      }
      [[noreturn]] void remove() { NotYetImplemented(); }

     private:
      const AdaptiveMap* map_;
      int32_t form_;
      bool done_ = false;
      size_t index_ = 0;
      typename HashMap::const_iterator at_{};
    };
    Iterator iterator() const { return Iterator(*map_); }
    // True only when the key is present and its value is equal too; the null test has to come
    // before the value is read.
    bool contains(const Entry& entry) const {
      const V* v = map_->get(entry.first);
      return v && VEq()(*v, entry.second);
    }
    [[noreturn]] bool add(const Entry&) { NotYetImplemented(); }
    bool remove(const Entry& entry) {
      if (contains(entry)) NotYetImplemented();
      return false;
    }

   private:
    const AdaptiveMap* map_;
  };
  Entries entries() const { return Entries(*this); }

  // Equal to a map with the same keys and equal values, whatever the forms.
  bool operator==(const AdaptiveMap& other) const {
    // With equal sizes and distinct keys, finding each entry of this map in the other is enough;
    // the other cannot hold an extra one.
    if (size() != other.size()) return false;
    bool equal = true;
    forEachEntry([&](const K& k, const V& v) {
      const V* o = other.get(k);
      if (!o || !VEq()(v, *o)) equal = false;
    });
    return equal;
  }
  // The sum of key hash ^ value hash over the entries.
  int32_t hashCode() const {
    uint32_t h = 0;
    forEachEntry([&](const K& k, const V& v) {
      // The sum does not depend on order, so equal maps in different forms agree. Hashes 5 and 3
      // give 5 ^ 3 = 6, and a second entry with 1 and 1 adds 0, for a total of 6. Adding unsigned
      // lets a large sum wrap, where signed overflow would be undefined.
      h += static_cast<uint32_t>(static_cast<int32_t>(KH()(k)) ^ static_cast<int32_t>(VH()(v)));
    });
    return static_cast<int32_t>(h);
  }

 private:
  auto ListFind(const K& k) {
    for (auto it = list_.begin(); it != list_.end(); ++it) {
      if (KEq()(it->first, k)) return it;
    }
    return list_.end();
  }

  std::optional<Entry> single_;
  std::vector<Entry> list_;
  std::unique_ptr<HashMap> hash_;
  int32_t form_ = kEmpty;
};

// Identity hashing of shared objects, for sets of nodes, collectors and subscriptions.
struct PtrHash {
  template <class T>
  size_t operator()(const std::shared_ptr<T>& p) const {
    return std::hash<const void*>()(p.get());
  }
  template <class T>
  size_t operator()(const T* p) const {
    return std::hash<const void*>()(p);
  }
};

}  // namespace quill::kernel::rete::impl
