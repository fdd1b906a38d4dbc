#pragma once
// IntMapWithEditor: an int-keyed open hash map owned by one editor. The owner changes it in place;
// anyone else forks it first (a copy of the table; the values themselves are shared).
//
// Holders keep it behind a shared_ptr. replaceKey answers null when the map became empty, so the
// holder drops its entry for it.

#include "kernel/base/editor.h"
#include "kernel/fastutil/open_hash_map.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace tendrildb::impl {

using quill::util::Editor;

template <class T>
struct IsHandle : std::false_type {};
template <class T>
struct IsHandle<std::shared_ptr<T>> : std::true_type {};

// Whether two entries are the very same stored object: handles compare by address; plain records are
// never the same, so storing one always replaces what was there.
template <class T>
bool SameEntry(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
  return a.get() == b.get();
}

template <class... T>
bool SameEntry(const std::variant<T...>& a, const std::variant<T...>& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&b](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (IsHandle<X>::value) {
          return x.get() == std::get<X>(b).get();
        } else {
          return false;
        }
      },
      a);
}

template <class V>
class IntMapWithEditor : public std::enable_shared_from_this<IntMapWithEditor<V>> {
 public:
  using Ptr = std::shared_ptr<IntMapWithEditor>;
  using Map = quill::fastutil::Int2ObjectOpenHashMap<V>;

  IntMapWithEditor(const Editor& editor, Map map) : editor_(editor), map_(std::move(map)) {}

  static Ptr empty(const Editor& editor) { return std::make_shared<IntMapWithEditor>(editor, Map(0, 0.75f)); }
  static Ptr keyValue(const Editor& editor, int32_t key, V value) {
    Map map(1, 0.75f);
    map.put(key, std::move(value));
    return std::make_shared<IntMapWithEditor>(editor, std::move(map));
  }

  // This map when `editor` owns it, else an owned copy.
  Ptr maybeForked(const Editor& editor) const {
    if (editor == editor_) return std::const_pointer_cast<IntMapWithEditor>(this->shared_from_this());
    return std::make_shared<IntMapWithEditor>(editor, Map(map_, 0.75f));
  }

  // In place: the same object as `old` changes nothing, none removes the key (null when the map is
  // then empty), anything else is stored.
  Ptr replaceKey(int32_t key, const V* old, const V* replacement) {
    auto self = this->shared_from_this();
    if (old == nullptr && replacement == nullptr) return self;
    if (old != nullptr && replacement != nullptr && SameEntry(*old, *replacement)) return self;
    if (replacement == nullptr) {
      map_.remove(key);
      return map_.isEmpty() ? nullptr : self;
    }
    map_.put(key, *replacement);
    return self;
  }

  const V* get(int32_t key) const { return map_.get(key); }
  const Map& map() const { return map_; }
  const Editor& editor() const { return editor_; }
  std::string identityText() const;

 private:
  Editor editor_;
  Map map_;
};

std::string IdentityText(const char* kind, const void* object);

template <class V>
std::string IntMapWithEditor<V>::identityText() const {
  return IdentityText("IntMapWithEditor", this);
}

// The partition array: written in place by its owner, copied for anyone else.
template <class T, size_t N>
class ArrayWithEditor {
 public:
  using Ptr = std::shared_ptr<ArrayWithEditor>;
  ArrayWithEditor(const Editor& editor, std::array<T, N> array) : editor_(editor), array_(std::move(array)) {}

  // The holder with slot i set under `editor`: this one in place when it owns it, else a new copy.
  static Ptr set(const Ptr& holder, const Editor& editor, size_t i, T value) {
    if (holder->editor_ == editor) {
      holder->array_[i] = std::move(value);
      return holder;
    }
    auto copy = std::make_shared<ArrayWithEditor>(editor, holder->array_);
    copy->array_[i] = std::move(value);
    return copy;
  }

  const std::array<T, N>& array() const { return array_; }
  const Editor& editor() const { return editor_; }

 private:
  Editor editor_;
  std::array<T, N> array_;
};

}  // namespace tendrildb::impl
