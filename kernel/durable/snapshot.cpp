#include "kernel/durable/snapshot.h"

#include "kernel/base/errors.h"
#include "kernel/durable/recent_keys.h"
#include "kernel/runtime/errors.h"
#include "kernel/util/random.h"
#include "tendrildb/builtin.h"
#include "tendrildb/create_entities.h"
#include "tendrildb/db_util.h"

#include <algorithm>
#include <unordered_map>

// GCC 12 reports the variant inside Value as maybe-uninitialized when a vector of triples grows.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace quill::kernel {
namespace {

using tendrildb::DBUtilFuncs;

// One entity of the snapshot being prepared; it points into the snapshot, which outlives it. Its
// values are the range [first, last) of the values of all entities.
struct MyEntity {
  EID entityTypeEid;
  const UID* id;
  size_t first;
  size_t last;
};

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
                                                    const EidOfUid& eidOf) {
  const auto q = context.impl();
  const Attribute typeAttr = tendrildb::builtin::EntityTypeAttr();
  const Attr current = typeKey();
  const Attr legacy = legacyTypeKey();
  LocalSnaphost out;
  std::unordered_map<std::string, EID> typeIds;
  std::vector<MyEntity> kept;
  kept.reserve(snapshot.entities.size());

  // Resolved once per key: a snapshot names the same few attributes and types in every entity.
  struct Resolved {
    Attribute attribute;
    CreateEntityPtr creation;  // set for an attribute the database does not know
  };
  RecentKeys<Resolved> resolved;  // keys point into `snapshot`
  auto resolve = [&](const Attr& key) -> const Resolved& {
    if (const Resolved* known = resolved.find(key)) return *known;
    Resolved r;
    if (key.ident == "TYPE") {
      r.attribute = typeAttr;
    } else if (auto known = DBUtilFuncs::attributeByIdent(*q, key.ident)) {
      r.attribute = *known;
    } else {
      r.creation = DBUtilFuncs::createUnknownAttribute(key.ident, tendrildb::Schema(key.schema));
      r.attribute = Attribute(r.creation->eid);
    }
    return resolved.add(key, std::move(r));
  };
  // The type creation of the last entity of each type, reused while the next ones list the same attributes.
  std::unordered_map<std::string, std::pair<std::vector<Attribute>, CreateEntityPtr>> typeCreations;

  std::vector<std::pair<Attribute, const VersionedValue*>> values;
  values.reserve(snapshot.entities.size() * 8);
  std::vector<Attribute> typeAttributes;
  for (const DurableEntity& entity : snapshot.entities) {
    MyEntity mine{0, &entity.uid, values.size(), 0};
    for (const auto& [key, held] : entity.attrs.entries()) {
      const Resolved& r = resolve(key);
      const Attribute attribute = r.attribute;
      if (r.creation) out.unknownAttributes.push_back(r.creation);
      if (const auto* one = std::get_if<One>(&held)) {
        values.emplace_back(attribute, &one->value);
      } else {
        for (const auto& v : std::get<Many>(held).values) values.emplace_back(attribute, &v);
      }
    }
    mine.last = values.size();
    const OneOrMany* typeEntry = entity.attrs.find(current);
    if (typeEntry == nullptr) typeEntry = entity.attrs.find(legacy);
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
    for (size_t i = mine.first; i < mine.last; ++i) typeAttributes.push_back(values[i].first);
    typeAttributes.push_back(Durable().Id.attr());
    typeAttributes.push_back(Durable().StorageKeyAttr.attr());
    auto& last = typeCreations[typeRef->ident];
    if (!last.second || last.first != typeAttributes) {
      last.second = DBUtilFuncs::createUnknownEntityType(typeRef->ident, typeAttributes);
      last.first = typeAttributes;
    }
    mine.entityTypeEid = last.second->eid;
    typeIds[typeRef->ident] = last.second->eid;
    out.unknownEntityTypes.push_back(last.second);
    kept.push_back(std::move(mine));
  }

  std::unordered_map<int32_t, std::shared_ptr<const tendrildb::AttributeSerializer>> serializers;
  auto serializerOf = [&](Attribute attribute) -> const std::shared_ptr<const tendrildb::AttributeSerializer>& {
    auto [it, fresh] = serializers.try_emplace(attribute.attr);
    if (fresh) it->second = tendrildb::EntitiesImplFuncs::attributeSerializer(*q, attribute);
    return it->second;
  };
  out.entities.reserve(kept.size());
  for (MyEntity& mine : kept) {
    const EID eid = eidOf(*mine.id);
    std::vector<AttrValueTx> triples;
    triples.reserve(mine.last - mine.first);
    for (size_t i = mine.first; i < mine.last; ++i) {
      const auto& [attribute, pointed] = values[i];
      const VersionedValue& versioned = *pointed;
      const DurableDbValue& stored = versioned.value;
      if (const auto* ref = std::get_if<EntityRef>(&stored)) {
        Value target(eidOf(ref->entityId));
        triples.push_back(AttrValueTx{attribute, std::move(target), versioned.tx});
      } else if (const auto* type = std::get_if<EntityTypeRef>(&stored)) {
        auto it = typeIds.find(type->ident);
        if (it == typeIds.end()) {
          throw quill::util::IllegalArgumentException("entity type should have already been registered");
        }
        Value typeId(it->second);
        triples.push_back(AttrValueTx{attribute, std::move(typeId), versioned.tx});
      } else {
        const auto& scalar = std::get<Scalar>(stored);
        try {
          Value decoded = DbSerializationFuncs::deserializeWith(*q, attribute, serializerOf(attribute), scalar.json());
          triples.push_back(AttrValueTx{attribute, std::move(decoded), versioned.tx});
        } catch (...) {
          quill::runtime::RethrowCancellation();
          const auto failure = std::current_exception();
          std::string message;
          try {
            throw;
          } catch (const std::exception& e) {
            message = e.what();
          } catch (...) {
            message = "unknown failure";
          }
          nlohmann::json json;
          try {
            json = scalar.json();
          } catch (...) {
          }
          tendrildb::Datom datom{eid, attribute, tendrildb::JsonElement::of(json), versioned.tx, true};
          auto problem = std::make_shared<tendrildb::DeserializationProblemException>(failure, message, datom);
          Value stored(Value::Object(std::move(problem)));
          triples.push_back(AttrValueTx{attribute, std::move(stored), versioned.tx});
        }
      }
    }
    out.entities.push_back(SnapshotEntity{mine.entityTypeEid, eid, *mine.id, std::move(triples)});
  }
  return out;
}

AppliedSnapshot DurableSnapshotFuncs::applySnapshotNew(tendrildb::DbContext& context, const DurableSnapshot& snapshot,
                                                       const EidOfUid& eidOf) {
  AppliedSnapshot out{prepareSnapshot(context, snapshot, eidOf), {}};
  LocalSnaphost& local = out.prepared;
  for (const auto& creation : mergedByEntity(local.unknownAttributes)) DBUtilFuncs::mutate(context, creation);
  for (const auto& creation : mergedByEntity(local.unknownEntityTypes)) DBUtilFuncs::mutate(context, creation);
  if (local.entities.empty()) return out;
  // Two expansions for the whole snapshot: every entity with its uid, then every value, so a value may
  // refer to any entity of the snapshot.
  const Attribute uidAttr = Durable().Id.attr();
  std::vector<tendrildb::NewEntity> creations;
  creations.reserve(local.entities.size());
  size_t values = 0;
  for (const auto& entity : local.entities) {
    creations.push_back(tendrildb::NewEntity{entity.eid, entity.entityTypeEid, {{uidAttr, Value(entity.uid.toString())}}});
    values += entity.attrs.size();
  }
  DBUtilFuncs::mutate(context, std::make_shared<tendrildb::CreateEntities>(std::move(creations),
                                                                           quill::util::DefaultRandom::nextLong()));
  std::vector<tendrildb::EAV> adds;
  adds.reserve(values);
  for (auto& entity : local.entities) {
    for (auto& triple : entity.attrs) {
      if (const auto* object = triple.value.Get<Value::Object>()) {
        if (auto problem = std::dynamic_pointer_cast<const tendrildb::DeserializationProblem>(*object)) {
          out.problems.push_back(std::move(problem));
        }
      }
      adds.push_back(tendrildb::EAV{entity.eid, triple.attribute, std::move(triple.value)});
    }
  }
  if (!adds.empty()) {
    DBUtilFuncs::mutate(context, std::make_shared<tendrildb::AddAll>(std::move(adds), quill::util::DefaultRandom::nextLong()));
  }
  return out;
}

}  // namespace quill::kernel
