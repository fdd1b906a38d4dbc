#pragma once
// Durable entities: the `Durable` mixin (a stable `uid` and an optional `storageKey`), the base of
// durable entity types, and the storage-neutral snapshot records.

#include "kernel/base/record.h"
#include "kernel/durable/durable_value.h"
#include "kernel/util/uid.h"
#include "kernel/tendrildb/attributes.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quill::kernel {

// Names one storage. Stored as a value of the `storageKey` attribute.
class StorageKey final : public tendrildb::ValueObject {
 public:
  explicit StorageKey(std::string storage) : storage(std::move(storage)) {}
  const std::string storage;

  static std::shared_ptr<const StorageKey> of(std::string storage);
  bool Equals(const tendrildb::ValueObject& other) const override;
  int32_t Hash() const override;
  // "StorageKey(storage=<storage>)"
  std::string Text() const override;
  bool operator==(const StorageKey& other) const { return storage == other.storage; }
  // {"storage": ...}; a missing "storage" or an undeclared member fails unless unknown keys are skipped.
  nlohmann::json toJson() const;
  static std::shared_ptr<const StorageKey> fromJson(const nlohmann::json& json, bool ignoreUnknownKeys = false);
};
using StorageKeyPtr = std::shared_ptr<const StorageKey>;

// The mixin "quill.kernel.DurableEntity" of module "quill.kernel". The uid is held as its text.
class DurableMixin final : public tendrildb::Mixin {
 public:
  DurableMixin();
  // "quill.kernel.DurableEntity/uid": required, unique; a fresh random UID unless the creator sets one.
  const tendrildb::RequiredAttr<std::string>& Id;
  // "quill.kernel.DurableEntity/storageKey": optional, indexed.
  const tendrildb::OptionalAttr<StorageKeyPtr>& StorageKeyAttr;
};
// The one shared instance, made on first use.
const DurableMixin& Durable();

// An entity type whose first mixin is `Durable`.
class DurableEntityType : public tendrildb::EntityType {
 public:
  DurableEntityType(std::string ident, std::string module, Reify reify,
                    const std::vector<const tendrildb::Attributes*>& mixins = {});
};

// ---- snapshot records ----

struct Attr {
  SharedIdent ident;
  int32_t schema = 0;
  Attr copy(SharedIdent newIdent, int32_t newSchema) const { return Attr{std::move(newIdent), newSchema}; }
  bool operator==(const Attr&) const = default;
};
QUILL_RECORD(Attr, ident, schema)

// The two rules applied to every Attr read through the migrating codec, in this order.
struct AttrMigratingSerializer {
  // A required reference gains cascadeDeleteBy.
  static Attr addImplicitCascadeDeleteByFlag(const Attr& attr);
  // unique makes indexed redundant.
  static Attr removeRedundantIndexedFlag(const Attr& attr);
  static nlohmann::json serialize(const Attr& attr);
  static Attr deserialize(const nlohmann::json& json);
};

struct VersionedValue {
  DurableDbValue value;
  int64_t tx = 0;
  bool operator==(const VersionedValue&) const = default;
};
QUILL_RECORD(VersionedValue, value, tx)

struct One {
  VersionedValue value;
  bool operator==(const One&) const = default;
};
QUILL_RECORD(One, value)

struct Many {
  std::vector<VersionedValue> values;
  bool operator==(const Many&) const = default;
};
QUILL_RECORD(Many, values)

using OneOrMany = std::variant<One, Many>;

// An insertion-ordered map from Attr to OneOrMany; put replaces the value of a present key in place.
class AttrMap {
 public:
  using Entry = std::pair<Attr, OneOrMany>;
  void put(Attr key, OneOrMany value);
  void reserve(size_t entries);
  const OneOrMany* find(const Attr& key) const;
  const std::vector<Entry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool operator==(const AttrMap&) const = default;

 private:
  std::vector<Entry> entries_;
};
int32_t QuillHash(const AttrMap& m);
// "{Attr(..)=One(..), ...}"
void QuillText(std::string& out, const AttrMap& m);

struct DurableEntity {
  UID uid;
  AttrMap attrs;
  bool operator==(const DurableEntity&) const = default;
};
QUILL_RECORD(DurableEntity, uid, attrs)

struct DurableSnapshot {
  std::vector<DurableEntity> entities;
  bool operator==(const DurableSnapshot&) const = default;
  static const DurableSnapshot& empty();
};
QUILL_RECORD(DurableSnapshot, entities)

// The records' own encoded form (serial names as tags). A missing element fails; an undeclared one
// fails unless `ignoreUnknownKeys`.
nlohmann::json EncodeSnapshot(const DurableSnapshot& snapshot);
DurableSnapshot DecodeSnapshot(const nlohmann::json& json, bool ignoreUnknownKeys = false);
nlohmann::json EncodeEntity(const DurableEntity& entity);
DurableEntity DecodeEntity(const nlohmann::json& json, bool ignoreUnknownKeys = false);

}  // namespace quill::kernel
