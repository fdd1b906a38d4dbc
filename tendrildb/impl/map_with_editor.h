#pragma once
// MapWithEditor: a value-keyed persistent map owned by one editor (the value maps of the index).
// The owner changes it in place; any other editor forks it in constant time: the fork shares every
// node and copies a node only when it first writes into it.

#include "tendrildb/impl/hash_trie_map.h"
#include "tendrildb/impl/int_map_with_editor.h"
#include "tendrildb/value.h"

#include <memory>
#include <string>

namespace tendrildb::impl {

template <class V>
class MapWithEditor : public std::enable_shared_from_this<MapWithEditor<V>> {
 public:
  using Ptr = std::shared_ptr<MapWithEditor>;
  using Map = HashTrieMap<Value, V, ValueHasher>;

  MapWithEditor(const Editor& editor, Map map) : editor_(editor), map_(std::move(map)) {}

  static Ptr keyValue(const Editor& editor, const Value& key, V value) {
    auto m = std::make_shared<MapWithEditor>(editor, Map());
    m->map_.put(editor, key, std::move(value));
    return m;
  }

  Ptr maybeForked(const Editor& editor) const {
    if (editor == editor_) return std::const_pointer_cast<MapWithEditor>(this->shared_from_this());
    return std::make_shared<MapWithEditor>(editor, map_);
  }

  Ptr put(const Editor& editor, const Value& key, V value) {
    auto m = maybeForked(editor);
    return m->replaceKey(key, m->get(key), &value);
  }

  // Null when the map became empty.
  Ptr remove(const Editor& editor, const Value& key) {
    auto m = maybeForked(editor);
    return m->replaceKey(key, m->get(key), nullptr);
  }

  // In place, by the same three rules as IntMapWithEditor::replaceKey.
  Ptr replaceKey(const Value& key, const V* old, const V* replacement) {
    auto self = this->shared_from_this();
    if (old == nullptr && replacement == nullptr) return self;
    if (old != nullptr && replacement != nullptr && SameMapEntry(*old, *replacement)) return self;
    if (replacement == nullptr) {
      map_.remove(editor_, key);
      return map_.isEmpty() ? nullptr : self;
    }
    map_.put(editor_, key, *replacement);
    return self;
  }

  const V* get(const Value& key) const { return map_.get(key); }
  const Map& map() const { return map_; }
  const Editor& editor() const { return editor_; }
  std::string identityText() const { return IdentityText("MapWithEditor", this); }

 private:
  template <class T>
  static bool SameMapEntry(const T& a, const T& b) {
    if constexpr (IsHandle<T>::value) {
      return a.get() == b.get();
    } else if constexpr (std::is_arithmetic_v<T>) {
      return a == b;  // a boxed number handed back unchanged
    } else {
      return SameEntry(a, b);
    }
  }

  Editor editor_;
  Map map_;
};

}  // namespace tendrildb::impl
