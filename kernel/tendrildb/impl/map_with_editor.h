#pragma once
// MapWithEditor: a value-keyed persistent map owned by one editor (the value maps of the index).
// The owner changes it in place through its builder; any other editor forks it in constant time:
// the fork starts from a snapshot, shares every node and copies a node only when it first writes.

#include "kernel/persistent/persistent_hash_map.h"
#include "kernel/tendrildb/impl/int_map_with_editor.h"
#include "kernel/tendrildb/value.h"

#include <memory>
#include <string>

namespace tendrildb::impl {

struct ValueHash32 {
  int32_t operator()(const Value& v) const { return v.Hash(); }
};

template <class V>
class MapWithEditor : public std::enable_shared_from_this<MapWithEditor<V>> {
 public:
  using Ptr = std::shared_ptr<MapWithEditor>;
  using Map = quill::util::PersistentHashMap<Value, V, ValueHash32>;

  MapWithEditor(const Editor& editor, typename Map::Builder builder) : editor_(editor), builder_(std::move(builder)) {}

  static Ptr keyValue(const Editor& editor, const Value& key, V value) {
    auto m = std::make_shared<MapWithEditor>(editor, Map().builder());
    m->builder_.put(key, std::move(value));
    return m;
  }

  Ptr maybeForked(const Editor& editor) const {
    if (editor == editor_) return std::const_pointer_cast<MapWithEditor>(this->shared_from_this());
    // Only the single writer forks, and readers never look at the builder's ownership mark.
    return std::make_shared<MapWithEditor>(editor, builder_.build().builder());
  }

  Ptr put(const Editor& editor, const Value& key, V value) {
    auto m = maybeForked(editor);
    return m->replaceKey(key, m->get(key), &value);
  }

  // Every entry put at once, the last of equal keys winning; a null map is an empty one.
  static Ptr putAll(const Ptr& map, const Editor& editor, std::vector<typename Map::Entry> entries) {
    auto m = map ? map->maybeForked(editor) : std::make_shared<MapWithEditor>(editor, Map().builder());
    m->builder_.putAll(std::move(entries), [](const Value&, const V*, V&& incoming) { return std::move(incoming); });
    return m;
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
      builder_.remove(key);
      return builder_.isEmpty() ? nullptr : self;
    }
    builder_.put(key, *replacement);
    return self;
  }

  const V* get(const Value& key) const { return builder_.get(key); }
  int32_t size() const { return builder_.size(); }
  // f(key, value) for every entry, in map order.
  template <class F>
  void forEach(F&& f) const {
    for (const auto& [k, v] : builder_) f(k, v);
  }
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
  mutable typename Map::Builder builder_;
};

}  // namespace tendrildb::impl
