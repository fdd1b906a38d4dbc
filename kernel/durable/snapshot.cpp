#include "kernel/durable/snapshot.h"

#include "kernel/base/errors.h"
#include "kernel/durable/recent_keys.h"
#include "kernel/runtime/errors.h"
#include "kernel/util/random.h"
#include "kernel/tendrildb/builtin.h"
#include "kernel/tendrildb/create_entities.h"
#include "kernel/tendrildb/db_util.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <unordered_map>
#include <utility>

// GCC 12 reports the variant inside Value as maybe-uninitialized when a vector of triples grows.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace quill::kernel {
namespace {

using tendrildb::DBUtilFuncs;

bool sameCreations(const std::vector<CreateEntityPtr>& a, const std::vector<CreateEntityPtr>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i] || (a[i] && b[i] && *a[i] == *b[i]))) return false;
  }
  return true;
}

// One creation per entity: the first one seen, with the values of the later ones for the same entity
// appended where they are new. A snapshot names a type (and an unknown attribute) once per entity that
// uses it; registering it once gives the same facts.
std::vector<CreateEntityPtr> mergedByEntity(const std::vector<CreateEntityPtr>& creations) {
  std::vector<CreateEntityPtr> out;
  std::unordered_map<EID, size_t> at;
  std::vector<std::vector<tendrildb::AttrValue>> values;
  std::vector<const tendrildb::CreateEntity*> lastMerged;  // the same creation again adds nothing new
  for (const auto& creation : creations) {
    auto [it, fresh] = at.try_emplace(creation->eid, out.size());
    if (fresh) {
      out.push_back(creation);
      values.push_back(creation->attributes);
      lastMerged.push_back(creation.get());
      continue;
    }
    if (lastMerged[it->second] == creation.get()) continue;
    lastMerged[it->second] = creation.get();
    auto& merged = values[it->second];
    for (const auto& value : creation->attributes) {
      if (std::find(merged.begin(), merged.end(), value) == merged.end()) merged.push_back(value);
    }
  }
  for (size_t i = 0; i < out.size(); ++i) {
    if (values[i].size() == out[i]->attributes.size()) continue;
    out[i] = std::make_shared<const tendrildb::CreateEntity>(out[i]->eid, out[i]->entityTypeEid, std::move(values[i]),
                                                             out[i]->seed);
  }
  return out;
}

// The translated values of a snapshot, held by attribute and numbered entity after entity. A large
// snapshot is applied one attribute at a time: an application then copies and sorts one attribute's
// values instead of all of them, each attribute's tries are still merged once, and the values of an
// attribute go once applied.
class PreparedValues {
 public:
  // Without `keepTxs` the values' txs are not kept: an application gives every value the tx of its change.
  explicit PreparedValues(bool keepTxs) : keepTxs_(keepTxs) {}
  // The values of `attribute`, numbered in order of first use; `expected` more are reserved.
  uint32_t bucketOf(Attribute attribute, size_t expected) {
    auto at = std::find(attributes_.begin(), attributes_.end(), attribute);
    if (at == attributes_.end()) {
      attributes_.push_back(attribute);
      buckets_.emplace_back();
      at = std::prev(attributes_.end());
    }
    const auto bucket = static_cast<uint32_t>(at - attributes_.begin());
    buckets_[bucket].reserve(buckets_[bucket].size() + expected);
    return bucket;
  }
  void push_back(uint32_t bucket, tendrildb::EAV value, int64_t tx) {
    order_.push_back(Place{bucket, static_cast<uint32_t>(buckets_[bucket].size())});
    buckets_[bucket].push_back(std::move(value));
    if (keepTxs_) txs_.push_back(tx);
  }
  void reserve(size_t values) {
    order_.reserve(values);
    if (keepTxs_) txs_.reserve(values);
  }
  tendrildb::EAV& operator[](size_t i) { return buckets_[order_[i].bucket][order_[i].index]; }
  int64_t tx(size_t i) const { return txs_[i]; }
  size_t size() const { return order_.size(); }
  // The values entity after entity, moved out.
  std::vector<tendrildb::EAV> takeInOrder() {
    std::vector<tendrildb::EAV> out;
    out.reserve(order_.size());
    for (size_t i = 0; i < order_.size(); ++i) out.push_back(std::move((*this)[i]));
    buckets_.clear();
    return out;
  }
  std::vector<std::vector<tendrildb::EAV>>& buckets() { return buckets_; }
  // Keeps the buckets alone: the numbering goes.
  void keepBucketsOnly() {
    std::vector<Place>().swap(order_);
    std::vector<int64_t>().swap(txs_);
  }

 private:
  struct Place {
    uint32_t bucket;
    uint32_t index;
  };
  std::vector<Attribute> attributes_;  // of each bucket
  std::vector<std::vector<tendrildb::EAV>> buckets_;
  std::vector<Place> order_;
  bool keepTxs_;
  std::vector<int64_t> txs_;
};

// From this many values on, a snapshot is applied attribute by attribute.
constexpr size_t kValuesApplied = 1 << 16;

// The number of values the kept entities of the snapshot hold under each key, and in all.
struct ValueCounts {
  RecentKeys<size_t> byKey;  // keys point into the snapshot
  size_t total = 0;
};

ValueCounts countValues(const DurableSnapshot& snapshot, const SnapshotSelection& selection) {
  ValueCounts counts;
  for (size_t index = 0; index < snapshot.entities.size(); ++index) {
    if (!selection.keeps(index)) continue;
    for (const auto& [key, held] : snapshot.entities[index].attrs.entries()) {
      const auto* many = std::get_if<Many>(&held);
      const size_t n = many ? many->values.size() : 1;
      size_t* count = counts.byKey.find(key);
      if (count == nullptr) count = &counts.byKey.add(key, 0);
      *count += n;
      counts.total += n;
    }
  }
  return counts;
}

// A snapshot prepared for applying: every kept entity with the range [first, last) of its values.
struct Prepared {
  struct Entity {
    EID entityTypeEid;
    EID eid;
    const UID* uid;  // in the snapshot
    size_t first;
    size_t last;
    size_t creation;  // its type's creation in typeCreations
  };
  std::vector<Entity> entities;
  PreparedValues values;  // with their txs only when asked for
  std::vector<CreateEntityPtr> unknownAttributes;  // one per key naming an attribute the database lacks
  std::vector<CreateEntityPtr> typeCreations;      // in entity order, a repeat of the one before left out
  std::vector<std::shared_ptr<const tendrildb::DeserializationProblem>> problems;  // in value order
};

// The JSON last decoded under a key and, once it came again, its value, given for the same JSON
// instead of a new decode: entities often hold one value (a storage key) under a key. Values are
// immutable, so one is shared once a second decode has given an equal value (a type compared by
// identity, or a serializer whose result varies, is never shared).
struct LastDecoded {
  const nlohmann::json* json = nullptr;  // in the snapshot
  std::optional<Value> value;
  bool confirmed = false;  // a second decode of the same JSON gave an equal value
  bool repeated = false;   // some JSON came again
  size_t decoded = 0;
};

// A key whose first values all differ (names, texts) is not compared further.
constexpr size_t kDecodesBeforeRepeat = 64;

// How a key of the snapshot reads in the database: resolved once per distinct key.
struct ResolvedKey {
  Attribute attribute;
  CreateEntityPtr creation;  // set for an attribute the database does not know
  bool isType = false;       // the key of the entity-type attribute
  bool isLegacyType = false;
  bool serializerKnown = false;
  std::shared_ptr<const tendrildb::AttributeSerializer> serializer;  // once serializerKnown; may be null
  LastDecoded last;
  uint32_t bucket = 0;  // of its values in Prepared::values
  bool sharing = true;  // false once the same JSON decoded to unequal values, or its first values all differed
};

// The same JSON text: the same kinds throughout (1 and 1.0 and 0.0 and -0.0 are told apart, which
// nlohmann's equality does not do), objects in their (sorted) key order.
bool SameJson(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case nlohmann::json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
        if (x.key() != y.key() || !SameJson(x.value(), y.value())) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!SameJson(a[i], b[i])) return false;
      }
      return true;
    }
    case nlohmann::json::value_t::string:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case nlohmann::json::value_t::number_float:
      return std::bit_cast<uint64_t>(a.get<double>()) == std::bit_cast<uint64_t>(b.get<double>());
    default:
      return a == b;
  }
}

Value decodedOnce(const tendrildb::Q& q, ResolvedKey& key, const nlohmann::json& json) {
  auto decode = [&] { return DbSerializationFuncs::deserializeWith(q, key.attribute, key.serializer, json); };
  if (!key.sharing) return decode();
  LastDecoded& last = key.last;
  if (last.json == nullptr || !SameJson(*last.json, json)) {
    Value value = decode();
    last.json = &json;
    last.value.reset();
    last.confirmed = false;
    if (++last.decoded >= kDecodesBeforeRepeat && !last.repeated) key.sharing = false;
    return value;
  }
  last.repeated = true;
  if (last.confirmed) return *last.value;
  Value value = decode();
  if (!last.value) {
    last.value = value;
  } else if (value == *last.value) {
    last.confirmed = true;
  } else {
    key.sharing = false;
  }
  return value;
}

// A type named by the snapshot's entities: its creation for the attributes its last entity listed.
struct NamedType {
  std::vector<Attribute> attributes;
  CreateEntityPtr creation;
};

tendrildb::Value decodedOrProblem(const tendrildb::Q& q, ResolvedKey& key, EID eid, const VersionedValue& versioned,
                                  const Scalar& scalar, Prepared& out) {
  if (!key.serializerKnown) {
    key.serializer = tendrildb::EntitiesImplFuncs::attributeSerializer(q, key.attribute);
    key.serializerKnown = true;
  }
  try {
    return decodedOnce(q, key, scalar.json());
  } catch (...) {
    quill::runtime::RethrowCancellation();
    const auto failure = std::current_exception();
    const std::string message = quill::util::MessageOf(failure);
    nlohmann::json json;
    try {
      json = scalar.json();
    } catch (...) {
    }
    tendrildb::Datom datom{eid, key.attribute, tendrildb::JsonElement::of(json), versioned.tx, true};
    auto problem = std::make_shared<tendrildb::DeserializationProblemException>(failure, message, datom);
    out.problems.push_back(problem);
    return Value(Value::Object(std::move(problem)));
  }
}

// One pass over the snapshot: keys and types resolved once each, every value translated where it
// lies. Values naming an entity type are resolved at the end, when every entity's type is known.
Prepared prepare(tendrildb::DbContext& context, const DurableSnapshot& snapshot, const EidOfUid& eidOf,
                 const SnapshotSelection& selection, bool keepTxs) {
  const auto q = context.impl();
  const Attribute typeAttr = tendrildb::builtin::EntityTypeAttr();
  const Attr current = DurableSnapshotFuncs::typeKey();
  const Attr legacy = DurableSnapshotFuncs::legacyTypeKey();
  Prepared out{{}, PreparedValues(keepTxs), {}, {}, {}};
  out.entities.reserve(snapshot.entities.size());
  ValueCounts counts = countValues(snapshot, selection);
  out.values.reserve(counts.total);

  RecentKeys<ResolvedKey> resolved;  // keys point into `snapshot`
  auto resolve = [&](const Attr& key) -> ResolvedKey& {
    if (ResolvedKey* known = resolved.find(key)) return *known;
    ResolvedKey r;
    if (key.ident == "TYPE") {
      r.attribute = typeAttr;
    } else if (auto known = DBUtilFuncs::attributeByIdent(*q, key.ident)) {
      r.attribute = *known;
    } else {
      r.creation = DBUtilFuncs::createUnknownAttribute(key.ident, tendrildb::Schema(key.schema));
      r.attribute = Attribute(r.creation->eid);
    }
    r.isType = key == current;
    r.isLegacyType = key == legacy;
    const size_t* expected = counts.byKey.find(key);
    r.bucket = out.values.bucketOf(r.attribute, expected ? *expected : 0);
    return resolved.add(key, std::move(r));
  };
  RecentKeys<NamedType, SharedIdent> types;  // idents point into `snapshot`
  std::vector<std::pair<size_t, const SharedIdent*>> typeValues;  // value index, type ident
  typeValues.reserve(snapshot.entities.size());
  std::vector<Attribute> typeAttributes;

  for (size_t index = 0; index < snapshot.entities.size(); ++index) {
    if (!selection.keeps(index)) continue;
    const DurableEntity& entity = snapshot.entities[index];
    const EID eid = eidOf(entity.uid);
    const size_t first = out.values.size();
    const OneOrMany* typeEntry = nullptr;
    bool typeEntryIsCurrent = false;
    for (const auto& [key, held] : entity.attrs.entries()) {
      ResolvedKey& r = resolve(key);
      if (r.creation) out.unknownAttributes.push_back(r.creation);
      if (r.isType || (r.isLegacyType && !typeEntryIsCurrent)) {
        typeEntry = &held;
        typeEntryIsCurrent = r.isType;
      }
      auto add = [&](const VersionedValue& versioned) {
        const DurableDbValue& stored = versioned.value;
        if (const auto* ref = std::get_if<EntityRef>(&stored)) {
          if (selection.keepReference && !selection.keepReference(entity, key, ref->entityId)) return;
          out.values.push_back(r.bucket, tendrildb::EAV{eid, r.attribute, Value(eidOf(ref->entityId))}, versioned.tx);
        } else if (const auto* type = std::get_if<EntityTypeRef>(&stored)) {
          typeValues.emplace_back(out.values.size(), &type->ident);
          out.values.push_back(r.bucket, tendrildb::EAV{eid, r.attribute, Value(EID{0})}, versioned.tx);
        } else {
          Value value = decodedOrProblem(*q, r, eid, versioned, std::get<Scalar>(stored), out);
          out.values.push_back(r.bucket, tendrildb::EAV{eid, r.attribute, std::move(value)}, versioned.tx);
        }
      };
      if (const auto* one = std::get_if<One>(&held)) {
        add(one->value);
      } else {
        for (const auto& v : std::get<Many>(held).values) add(v);
      }
    }
    const size_t last = out.values.size();
    if (typeEntry == nullptr) {
      throw quill::util::IllegalArgumentException("entity " + records::RecordText(entity) + " has no type attribute");
    }
    const auto* one = std::get_if<One>(typeEntry);
    const auto* typeRef = one ? std::get_if<EntityTypeRef>(&one->value.value) : nullptr;
    if (typeRef == nullptr) {
      throw quill::util::TypeErrorException("the type of entity " + entity.uid.toString() +
                                            " is not a single entity type reference");
    }
    typeAttributes.clear();
    for (size_t i = first; i < last; ++i) typeAttributes.push_back(out.values[i].attr);
    typeAttributes.push_back(Durable().Id.attr());
    typeAttributes.push_back(Durable().StorageKeyAttr.attr());
    NamedType* named = types.find(typeRef->ident);
    if (named == nullptr) named = &types.add(typeRef->ident, NamedType{});
    if (!named->creation || named->attributes != typeAttributes) {
      named->creation = DBUtilFuncs::createUnknownEntityType(typeRef->ident, typeAttributes);
      named->attributes = typeAttributes;
    }
    if (out.typeCreations.empty() || out.typeCreations.back() != named->creation) out.typeCreations.push_back(named->creation);
    out.entities.push_back(Prepared::Entity{named->creation->eid, eid, &entity.uid, first, last, out.typeCreations.size() - 1});
  }
  for (const auto& [at, ident] : typeValues) {
    const NamedType* named = types.find(*ident);
    if (named == nullptr) throw quill::util::IllegalArgumentException("entity type should have already been registered");
    out.values[at].value = Value(named->creation->eid);
  }
  return out;
}

}  // namespace

bool LocalSnaphost::operator==(const LocalSnaphost& other) const {
  return entities == other.entities && sameCreations(unknownAttributes, other.unknownAttributes) &&
         sameCreations(unknownEntityTypes, other.unknownEntityTypes);
}

Attr DurableSnapshotFuncs::typeKey() {
  const Attribute type = tendrildb::builtin::EntityTypeAttr();
  return Attr{tendrildb::Entity::Type().ident(), type.schema().value};
}

Attr DurableSnapshotFuncs::legacyTypeKey() { return Attr{"TYPE", tendrildb::builtin::EntityTypeAttr().schema().value}; }

LocalSnaphost DurableSnapshotFuncs::prepareSnapshot(tendrildb::DbContext& context, const DurableSnapshot& snapshot,
                                                    const EidOfUid& eidOf, const SnapshotSelection& selection) {
  Prepared prepared = prepare(context, snapshot, eidOf, selection, true);
  LocalSnaphost out;
  out.unknownAttributes = std::move(prepared.unknownAttributes);
  out.entities.reserve(prepared.entities.size());
  for (const Prepared::Entity& entity : prepared.entities) {
    std::vector<AttrValueTx> triples;
    triples.reserve(entity.last - entity.first);
    for (size_t i = entity.first; i < entity.last; ++i) {
      triples.push_back(AttrValueTx{prepared.values[i].attr, std::move(prepared.values[i].value), prepared.values.tx(i)});
    }
    out.entities.push_back(SnapshotEntity{entity.entityTypeEid, entity.eid, *entity.uid, std::move(triples)});
    out.unknownEntityTypes.push_back(prepared.typeCreations[entity.creation]);
  }
  return out;
}

namespace {

// Leaves out of the entity-type values those that only repeat the type each entity was created with:
// asserting a value an entity already holds changes nothing, yet a large snapshot's type values would
// still be expanded, sorted and looked up one by one. An entity naming any other type keeps all of its.
void dropCreatedTypes(Prepared& prepared) {
  const Attribute typeAttr = tendrildb::builtin::EntityTypeAttr();
  for (auto& bucket : prepared.values.buckets()) {
    if (bucket.empty() || bucket.front().attr != typeAttr) continue;
    // The bucket holds the values entity after entity, in the order of `prepared.entities`.
    auto entity = prepared.entities.begin();
    std::vector<tendrildb::EAV> kept;
    for (size_t first = 0; first < bucket.size();) {
      const EID eid = bucket[first].eid;
      size_t last = first;
      while (last < bucket.size() && bucket[last].eid == eid) ++last;
      while (entity != prepared.entities.end() && entity->eid != eid) ++entity;
      const bool repeats = entity != prepared.entities.end() &&
                           std::all_of(bucket.begin() + static_cast<std::ptrdiff_t>(first),
                                       bucket.begin() + static_cast<std::ptrdiff_t>(last),
                                       [&](const tendrildb::EAV& v) { return v.value == Value(entity->entityTypeEid); });
      if (!repeats) {
        for (size_t i = first; i < last; ++i) kept.push_back(std::move(bucket[i]));
      }
      first = last;
    }
    bucket = std::move(kept);
  }
}

// Applies the snapshot; a `taken` one (the same) is emptied once translated.
AppliedSnapshot applyPrepared(tendrildb::DbContext& context, const DurableSnapshot& snapshot, DurableSnapshot* taken,
                              const EidOfUid& eidOf, const SnapshotSelection& selection) {
  Prepared prepared = prepare(context, snapshot, eidOf, selection, false);
  for (const auto& creation : mergedByEntity(prepared.unknownAttributes)) DBUtilFuncs::mutate(context, creation);
  for (const auto& creation : mergedByEntity(prepared.typeCreations)) DBUtilFuncs::mutate(context, creation);
  AppliedSnapshot out;
  out.problems = std::move(prepared.problems);
  if (prepared.entities.empty()) return out;
  // Every entity with its uid first, then the values (a large snapshot's attribute by attribute), so a
  // value may refer to any entity of the snapshot.
  const Attribute uidAttr = Durable().Id.attr();
  std::vector<tendrildb::NewEntity> creations;
  creations.reserve(prepared.entities.size());
  out.entities.reserve(prepared.entities.size());
  for (const Prepared::Entity& entity : prepared.entities) {
    // Built in place: a list initializer would copy the uid's text once more.
    std::vector<tendrildb::AttrValue> uid;
    uid.push_back(tendrildb::AttrValue{uidAttr, Value(entity.uid->toString())});
    creations.push_back(tendrildb::NewEntity{entity.eid, entity.entityTypeEid, std::move(uid)});
    out.entities.push_back(AppliedSnapshot::Entity{entity.entityTypeEid, entity.eid, entity.first, entity.last});
  }
  // The creations and the prepared values hold all that is left to apply.
  if (taken != nullptr) std::vector<DurableEntity>().swap(taken->entities);
  DBUtilFuncs::mutate(context, std::make_shared<tendrildb::CreateEntities>(std::move(creations),
                                                                           quill::util::DefaultRandom::nextLong()));
  out.attributes.reserve(prepared.values.size());
  for (size_t i = 0; i < prepared.values.size(); ++i) out.attributes.push_back(prepared.values[i].attr);
  if (prepared.values.size() == 0) return out;
  // One seed for all: the values carry the one transaction that a single instruction would give them.
  const int64_t seed = quill::util::DefaultRandom::nextLong();
  if (prepared.values.size() < kValuesApplied) {
    DBUtilFuncs::mutate(context, std::make_shared<tendrildb::AddAll>(prepared.values.takeInOrder(), seed));
    return out;
  }
  dropCreatedTypes(prepared);
  std::vector<Prepared::Entity>().swap(prepared.entities);
  prepared.values.keepBucketsOnly();
  // The largest first: what applying an attribute's values needs beside them is then at its largest
  // while the indexes are still small.
  std::vector<std::vector<tendrildb::EAV>*> bySize;
  for (auto& bucket : prepared.values.buckets()) bySize.push_back(&bucket);
  std::stable_sort(bySize.begin(), bySize.end(), [](const auto* a, const auto* b) { return a->size() > b->size(); });
  for (auto* bucket : bySize) {
    if (bucket->empty()) continue;
    DBUtilFuncs::mutate(context, std::make_shared<tendrildb::AddAll>(std::exchange(*bucket, {}), seed));
  }
  return out;
}

}  // namespace

AppliedSnapshot DurableSnapshotFuncs::applySnapshotNew(tendrildb::DbContext& context, const DurableSnapshot& snapshot,
                                                       const EidOfUid& eidOf, const SnapshotSelection& selection) {
  return applyPrepared(context, snapshot, nullptr, eidOf, selection);
}

AppliedSnapshot DurableSnapshotFuncs::applySnapshotNew(tendrildb::DbContext& context, DurableSnapshot&& snapshot,
                                                       const EidOfUid& eidOf, const SnapshotSelection& selection) {
  return applyPrepared(context, snapshot, &snapshot, eidOf, selection);
}

}  // namespace quill::kernel
