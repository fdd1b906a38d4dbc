#pragma once
// Open maps: heterogeneous key-value maps in which each key fixes the type of its value and the domain
// (family of maps) it belongs to, so one map carries many unrelated settings or attachments.
//
//   struct ChangeScope {};
//   inline const Key<MutableNovelty, ChangeScope> MutableNoveltyKey{"MutableNoveltyKey"};
//   MutableBoundedOpenMapImpl<ChangeScope> meta;
//   meta.set(MutableNoveltyKey, novelty);
//   const MutableNovelty* n = meta.get(MutableNoveltyKey);
//
// Keys are compared by identity unless a key type overrides `equals` / `hashCode`. Entries live in a
// persistent hash map: a PersistentBoundedOpenMap is immutable; a MutableBoundedOpenMapImpl edits its
// entries in place under a lock (any number of threads may use it) and hands out immutable snapshots,
// made at most once between two changes, that later changes never reach.

#include "kernel/base/errors.h"
#include "kernel/persistent/hashing.h"
#include "kernel/persistent/persistent_hash_map.h"

#include <mutex>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace quill::openmap {

template <class Domain>
class KeyBase {
 public:
  explicit KeyBase(std::string name) : name_(std::move(name)) {}
  virtual ~KeyBase() = default;
  KeyBase(const KeyBase&) = delete;
  KeyBase& operator=(const KeyBase&) = delete;

  virtual bool equals(const KeyBase& other) const { return this == &other; }
  virtual int32_t hashCode() const {
    return static_cast<int32_t>(static_cast<uint32_t>(std::hash<const void*>{}(this)));
  }
  virtual std::string toString() const { return name_; }

 private:
  std::string name_;
};

// A key whose value has type V, for maps of Domain.
template <class V, class Domain>
class Key : public KeyBase<Domain> {
 public:
  using Value = V;
  using KeyBase<Domain>::KeyBase;
};

// A value of any type, with the equality, hash and text of that type.
class OpenValue {
 public:
  template <class T>
  static OpenValue of(T value) {
    OpenValue v;
    v.value_ = std::make_shared<const T>(std::move(value));
    v.ops_ = &OpsOf<T>();
    return v;
  }

  template <class T>
  const T* as() const {
    return ops_ != nullptr && *ops_->type == typeid(T) ? static_cast<const T*>(value_.get()) : nullptr;
  }

  bool operator==(const OpenValue& other) const {
    if (value_ == other.value_) return true;
    return ops_ != nullptr && ops_ == other.ops_ && ops_->equals(value_.get(), other.value_.get());
  }
  int32_t hashCode() const { return ops_ ? ops_->hash(value_.get()) : 0; }
  std::string toString() const { return ops_ ? ops_->text(value_.get()) : "null"; }

 private:
  struct Ops {
    const std::type_info* type;
    bool (*equals)(const void*, const void*);
    int32_t (*hash)(const void*);
    std::string (*text)(const void*);
  };

  template <class T>
  static const Ops& OpsOf() {
    static const Ops ops{
        &typeid(T),
        [](const void* a, const void* b) {
          if constexpr (std::equality_comparable<T>) {
            return *static_cast<const T*>(a) == *static_cast<const T*>(b);
          } else {
            return a == b;
          }
        },
        [](const void* v) -> int32_t {
          if constexpr (util::hashing::HasHashCode<T> || util::hashing::RecordHashable<T>) {
            return util::hashing::HashOf(*static_cast<const T*>(v));
          } else {
            return 0;
          }
        },
        [](const void* v) -> std::string {
          if constexpr (util::hashing::HasToString<T> || util::hashing::RecordPrintable<T> ||
                        util::hashing::Streamable<T>) {
            std::string out;
            util::hashing::AppendText(out, *static_cast<const T*>(v));
            return out;
          } else {
            return typeid(T).name();
          }
        },
    };
    return ops;
  }

  std::shared_ptr<const void> value_;
  const Ops* ops_ = nullptr;
};

// A key of a map, compared by the key's own equality.
template <class Domain>
struct KeyRef {
  const KeyBase<Domain>* key;
  bool operator==(const KeyRef& other) const { return key->equals(*other.key); }
  int32_t hashCode() const { return key->hashCode(); }
  std::string toString() const { return key->toString(); }
};

template <class Domain>
struct KeyRefHash {
  int32_t operator()(const KeyRef<Domain>& k) const { return k.hashCode(); }
};

template <class Domain>
using EntryMap = util::PersistentHashMap<KeyRef<Domain>, OpenValue, KeyRefHash<Domain>>;

template <class Domain>
class PersistentBoundedOpenMap;

// Read access to an open map of Domain.
template <class Domain>
class OpenMapView {
 public:
  using Map = EntryMap<Domain>;
  virtual ~OpenMapView() = default;

  // The current entries (for a mutable map: the map in force at the call).
  virtual std::shared_ptr<const Map> mapRef() const = 0;
  // The entries as a persistent map (a cheap copy sharing all nodes).
  Map asMap() const { return *mapRef(); }
  // The value under `key` in force at the call.
  virtual std::optional<OpenValue> find(const KeyRef<Domain>& key) const {
    const auto map = mapRef();
    const OpenValue* v = map->get(key);
    return v ? std::optional<OpenValue>(*v) : std::nullopt;
  }

  template <class V>
  std::optional<V> get(const Key<V, Domain>& key) const {
    const std::optional<OpenValue> v = find(KeyRef<Domain>{&key});
    if (!v) return std::nullopt;
    // A key that equals a key of another value type finds a value it cannot read: a type error.
    const V* typed = v->template as<V>();
    if (typed == nullptr) throw util::TypeErrorException("the value under " + key.toString() + " has another type");
    return *typed;
  }

  // Equal to any open map of the domain with equal entries, mutable or persistent.
  bool operator==(const OpenMapView& other) const { return *mapRef() == *other.mapRef(); }
  // The sum over the entries of hash(key) ^ hash(value).
  int32_t hashCode() const { return mapRef()->hashCode(); }
  virtual std::string toString() const = 0;
};

template <class Domain>
class PersistentBoundedOpenMap final : public OpenMapView<Domain> {
 public:
  using Map = EntryMap<Domain>;

  // The shared empty open map.
  static const PersistentBoundedOpenMap& empty() {
    static const PersistentBoundedOpenMap instance(std::make_shared<const Map>());
    return instance;
  }
  // Wraps `map` without copying.
  static PersistentBoundedOpenMap from(std::shared_ptr<const Map> map) { return PersistentBoundedOpenMap(std::move(map)); }

  PersistentBoundedOpenMap() : map_(empty().map_) {}
  std::shared_ptr<const Map> mapRef() const override { return map_; }
  std::optional<OpenValue> find(const KeyRef<Domain>& key) const override {
    const OpenValue* v = map_->get(key);
    return v ? std::optional<OpenValue>(*v) : std::nullopt;
  }
  std::string toString() const override { return "PersistentOpenMap(" + (map_ ? map_->toString() : "null") + ")"; }

 private:
  explicit PersistentBoundedOpenMap(std::shared_ptr<const Map> map) : map_(std::move(map)) {}
  std::shared_ptr<const Map> map_;
};

template <class Domain>
class MutableBoundedOpenMapImpl final : public OpenMapView<Domain> {
 public:
  using Map = EntryMap<Domain>;

  MutableBoundedOpenMapImpl()
      : snapshot_(PersistentBoundedOpenMap<Domain>::empty().mapRef()), entries_(snapshot_->builder()) {}

  template <class V>
  void set(const Key<V, Domain>& key, V v) {
    if constexpr (requires(const V& x) { x == nullptr; }) {
      if (v == nullptr) throw util::IllegalArgumentException("Parameter v must not be null");
    }
    OpenValue value = OpenValue::of<V>(std::move(v));
    Released released;
    std::lock_guard lock(guard_);
    const KeyRef<Domain> ref{&key};
    if (const OpenValue* old = entries_.get(ref)) released.value = *old;
    entries_.put(ref, std::move(value));
    released.snapshot = std::move(snapshot_);
  }

  template <class V>
  void remove(const Key<V, Domain>& key) {
    Released released;
    std::lock_guard lock(guard_);
    released.value = entries_.remove(KeyRef<Domain>{&key});
    if (released.value) released.snapshot = std::move(snapshot_);
  }

  // A snapshot that later changes do not reach.
  PersistentBoundedOpenMap<Domain> persistent() const { return PersistentBoundedOpenMap<Domain>::from(mapRef()); }

  std::shared_ptr<const Map> mapRef() const override {
    std::lock_guard lock(guard_);
    if (!snapshot_) snapshot_ = std::make_shared<const Map>(entries_.build());
    return snapshot_;
  }
  std::optional<OpenValue> find(const KeyRef<Domain>& key) const override {
    std::lock_guard lock(guard_);
    const OpenValue* v = entries_.get(key);
    return v ? std::optional<OpenValue>(*v) : std::nullopt;
  }
  std::string toString() const override {
    const auto map = mapRef();
    return "MutableOpenMap(" + (map ? map->toString() : "null") + ")";
  }

 private:
  // What a change lets go of, released after the lock: a value's destructor may use the map again.
  // Declared before the lock guard, so it is destroyed after it.
  struct Released {
    std::optional<OpenValue> value;
    std::shared_ptr<const Map> snapshot;
  };

  mutable std::mutex guard_;
  // The entries as last handed out; null once a change came after.
  mutable std::shared_ptr<const Map> snapshot_;
  // The current entries. A snapshot shares their nodes; the first change after it copies the nodes it
  // edits (building a snapshot gives the builder a fresh owner), so snapshots never see later changes.
  mutable typename Map::Builder entries_;
};

template <class Domain>
using BoundedOpenMap = OpenMapView<Domain>;
template <class Domain>
using MutableBoundedOpenMap = MutableBoundedOpenMapImpl<Domain>;

namespace OpenMapFuncs {

// The entries of both; for a key in both, other's value. With an empty `other` the result shares
// self's map unchanged.
template <class Domain>
PersistentBoundedOpenMap<Domain> merge(const OpenMapView<Domain>& self, const OpenMapView<Domain>& other) {
  const auto theirs = other.mapRef();
  if (theirs->isEmpty()) return PersistentBoundedOpenMap<Domain>::from(self.mapRef());
  auto builder = self.mapRef()->builder();
  for (const auto& [k, v] : *theirs) builder.put(k, v);
  return PersistentBoundedOpenMap<Domain>::from(std::make_shared<const EntryMap<Domain>>(builder.build()));
}

}  // namespace OpenMapFuncs

}  // namespace quill::openmap
