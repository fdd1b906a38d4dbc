#pragma once
// A thread-safe hash map behind a platform-neutral interface, and a conditional remove for plain maps.

#include "kernel/base/errors.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quill::multiplatform::shims {

template <class K, class V>
class MultiplatformConcurrentHashMap {
 public:
  virtual ~MultiplatformConcurrentHashMap() = default;
  virtual std::optional<V> Get(const K& key) const = 0;
  bool ContainsKey(const K& key) const { return Get(key).has_value(); }
  // Returns the previous value.
  virtual std::optional<V> Put(const K& key, V value) = 0;
  // Stores only under an absent key; returns the value already there.
  virtual std::optional<V> PutIfAbsent(const K& key, V value) = 0;
  virtual std::optional<V> Remove(const K& key) = 0;
  virtual void Clear() = 0;
  virtual size_t Size() const = 0;
  bool IsEmpty() const { return Size() == 0; }
  // Stores compute(key) under an absent key atomically (compute runs at most once per absent key)
  // and returns the stored value.
  virtual V ComputeIfAbsent(const K& key, const std::function<V(const K&)>& compute) = 0;

  virtual std::vector<K> KeysSnapshot() const = 0;
  virtual std::vector<V> ValuesSnapshot() const = 0;
  virtual std::vector<std::pair<K, V>> EntriesSnapshot() const = 0;

  // Live views: every call reads the map as it is then.
  class KeysView {
   public:
    explicit KeysView(const MultiplatformConcurrentHashMap* map) : map_(map) {}
    size_t Size() const { return map_->Size(); }
    bool Contains(const K& key) const { return map_->ContainsKey(key); }
    std::vector<K> ToVector() const { return map_->KeysSnapshot(); }

   private:
    const MultiplatformConcurrentHashMap* map_;
  };
  class ValuesView {
   public:
    explicit ValuesView(const MultiplatformConcurrentHashMap* map) : map_(map) {}
    size_t Size() const { return map_->Size(); }
    std::vector<V> ToVector() const { return map_->ValuesSnapshot(); }

   private:
    const MultiplatformConcurrentHashMap* map_;
  };
  class EntriesView {
   public:
    explicit EntriesView(const MultiplatformConcurrentHashMap* map) : map_(map) {}
    size_t Size() const { return map_->Size(); }
    std::vector<std::pair<K, V>> ToVector() const { return map_->EntriesSnapshot(); }

   private:
    const MultiplatformConcurrentHashMap* map_;
  };
  KeysView Keys() const { return KeysView(this); }
  ValuesView Values() const { return ValuesView(this); }
  EntriesView Entries() const { return EntriesView(this); }
};

namespace detail {
// Keys and values are never null: a null pointer is refused.
template <class T>
const T& NonNull(const T& value, const char* what) {
  if constexpr (requires { value == nullptr; }) {
    if (value == nullptr) throw quill::util::IllegalArgumentException(std::string(what) + " must not be null");
  }
  return value;
}
}  // namespace detail

// The implementation: a hash map under a reader/writer lock.
template <class K, class V, class Hash = std::hash<K>>
class ConcurrentHashMap final : public MultiplatformConcurrentHashMap<K, V> {
 public:
  std::optional<V> Get(const K& key) const override {
    std::shared_lock lock(mutex_);
    auto it = map_.find(key);
    return it == map_.end() ? std::nullopt : std::optional<V>(it->second);
  }
  std::optional<V> Put(const K& key, V value) override {
    detail::NonNull(key, "key");
    detail::NonNull(value, "value");
    std::unique_lock lock(mutex_);
    auto [it, inserted] = map_.try_emplace(key, value);
    if (inserted) return std::nullopt;
    return std::exchange(it->second, std::move(value));
  }
  std::optional<V> PutIfAbsent(const K& key, V value) override {
    detail::NonNull(key, "key");
    detail::NonNull(value, "value");
    std::unique_lock lock(mutex_);
    auto [it, inserted] = map_.try_emplace(key, std::move(value));
    return inserted ? std::nullopt : std::optional<V>(it->second);
  }
  std::optional<V> Remove(const K& key) override {
    std::unique_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    V removed = std::move(it->second);
    map_.erase(it);
    return removed;
  }
  void Clear() override {
    std::unique_lock lock(mutex_);
    map_.clear();
  }
  size_t Size() const override {
    std::shared_lock lock(mutex_);
    return map_.size();
  }
  V ComputeIfAbsent(const K& key, const std::function<V(const K&)>& compute) override {
    {
      std::shared_lock lock(mutex_);
      if (auto it = map_.find(key); it != map_.end()) return it->second;
    }
    std::unique_lock lock(mutex_);
    if (auto it = map_.find(key); it != map_.end()) return it->second;
    detail::NonNull(key, "key");
    V computed = compute(key);
    detail::NonNull(computed, "value");
    return map_.emplace(key, std::move(computed)).first->second;
  }
  std::vector<K> KeysSnapshot() const override {
    std::shared_lock lock(mutex_);
    std::vector<K> out;
    for (const auto& [k, v] : map_) out.push_back(k);
    return out;
  }
  std::vector<V> ValuesSnapshot() const override {
    std::shared_lock lock(mutex_);
    std::vector<V> out;
    for (const auto& [k, v] : map_) out.push_back(v);
    return out;
  }
  std::vector<std::pair<K, V>> EntriesSnapshot() const override {
    std::shared_lock lock(mutex_);
    return std::vector<std::pair<K, V>>(map_.begin(), map_.end());
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<K, V, Hash> map_;
};

// Removes `key` when its current value equals `value` (an absent key counts as an empty value, so
// an empty `value` matches an absent key). True when the condition held.
template <class Map>
bool RemoveShim(Map& map, const typename Map::key_type& key,
                const std::optional<typename Map::mapped_type>& value) {
  auto it = map.find(key);
  if (it == map.end()) return !value.has_value();
  if (!value || !(it->second == *value)) return false;
  map.erase(it);
  return true;
}

}  // namespace quill::multiplatform::shims
