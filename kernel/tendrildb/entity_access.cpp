/*
 * Reads entities through their attributes by converting between two value forms: queries work with
 * entity ids for references, while callers pass and receive entity objects. Lookups convert their
 * argument with toIndexValue before querying, and attribute reads convert what they find with
 * fromIndexValue. Functions that take neither a Q nor a DbContext fetch the query API from the
 * thread's bound context, so they fail when no context is bound or when it is closed or poisoned.
 */
#include "kernel/tendrildb/entity_access.h"

#include "kernel/base/errors.h"
#include "kernel/fastutil/open_hash_set.h"
#include "kernel/tendrildb/db_util.h"

#include <unordered_set>

namespace tendrildb {

namespace {

// Stores the QPtr in the caller's holder, which keeps the query API alive even if the context's
// slot changes during the call. The returned reference must not outlive the holder.
const Q& ThreadQ(QPtr& holder) {
  holder = DbContext::threadBound()->impl();
  return *holder;
}

// Keeps the first of equal values, in order.
std::vector<Value> Distinct(std::vector<Value> values) {
  std::unordered_set<Value, ValueHasher> seen;
  std::vector<Value> out;
  for (auto& v : values) {
    // insert copies v because it is an lvalue, so moving v into out afterwards leaves the key in
    // the set intact.
    if (seen.insert(v).second) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

EntityPtr EntityFuncs::entity(EID eid) {
  QPtr q;
  return EntitiesImplFuncs::entity(ThreadQ(q), eid);
}

bool EntityFuncs::entityExists(const Q& q, EID eid) {
  // Passes false for throwIfNoEntity because absence is an ordinary answer here.
  return q.query(query::GetOne{eid, Entity::Type().attr(), false}).has_value();
}

bool EntityFuncs::exists(const Entity& entity) {
  QPtr q;
  return entityExists(ThreadQ(q), entity.eid());
}

Value EntityAttributeFuncs::toIndexValue(const EntityAttribute& attribute, const Value& value) {
  if (!attribute.attr().schema().isRef()) return value;
  const auto* object = value.Get<Value::Object>();
  // The entity pointer is null both for a value that holds no object and for an object of another
  // class, and both are rejected below.
  const auto* entity = object ? dynamic_cast<const Entity*>(object->get()) : nullptr;
  if (entity == nullptr) {
    throw quill::util::TypeErrorException("value " + value.Text() + " of reference attribute " + attribute.ident() +
                                          " is not an entity");
  }
  return Value(entity->eid());
}

Value EntityAttributeFuncs::fromIndexValue(const Q& q, const EntityAttribute& attribute, const Value& value) {
  if (!attribute.attr().schema().isRef()) return value;
  const auto id = value.AsInt();
  if (!id) {
    throw quill::util::TypeErrorException("value " + value.Text() + " of reference attribute " + attribute.ident() +
                                          " is not an entity id");
  }
  auto entity = EntitiesImplFuncs::entity(q, *id);
  // A reference whose target has no entity object fails the whole read, whereas lookup skips such
  // ids.
  if (!entity) throw quill::util::IllegalStateException("There is no entity object associated with eid " + std::to_string(*id));
  return Value(Value::Object(std::move(entity)));
}

Value EntityAttributeFuncs::getRequired(const Q& q, const Entity& entity, const EntityAttribute& attribute) {
  // Passes true for throwIfNoEntity, unlike entityExists, so that a missing entity is not taken
  // for a missing value.
  auto found = q.query(query::GetOne{entity.eid(), attribute.attr(), true});
  if (!found || !found->x) {
    throw quill::util::IllegalArgumentException("required attribute " + DBUtilFuncs::displayAttribute(q, attribute.attr()) +
                                                " is absent in entity " + DBUtilFuncs::displayEntity(q, entity.eid()));
  }
  return fromIndexValue(q, attribute, *found->x);
}

std::optional<Value> EntityAttributeFuncs::getOptional(const Q& q, const Entity& entity, const EntityAttribute& attribute) {
  auto found = q.query(query::GetOne{entity.eid(), attribute.attr(), true});
  // Either level can be empty: the query result itself or the value inside it.
  if (!found || !found->x) return std::nullopt;
  return fromIndexValue(q, attribute, *found->x);
}

std::vector<Value> EntityAttributeFuncs::getMany(const Q& q, const Entity& entity, const EntityAttribute& attribute) {
  std::vector<Value> out;
  for (const Datom& d : q.query(query::GetMany{entity.eid(), attribute.attr()})) {
    out.push_back(fromIndexValue(q, attribute, d.value));
  }
  // Duplicates are dropped after conversion, by equality of the converted values: 5, 7, 5 comes
  // back as 5, 7.
  return Distinct(std::move(out));
}

std::vector<EntityPtr> EntityAttributeFuncs::lookup(const Q& q, const EntityAttribute& attribute, const Value& value) {
  const Value v = toIndexValue(attribute, value);
  std::vector<EntityPtr> out;
  quill::fastutil::IntOpenHashSet seen;
  for (const Datom& d : q.query(query::LookupMany{attribute.attr(), v, AllParts()})) {
    // The id is marked before its object is loaded, so an entity found through several datoms is
    // loaded and returned once: ids 4, 9, 4 give the entities 4 and 9, in that order.
    if (!seen.add(d.eid)) continue;
    if (auto e = EntitiesImplFuncs::entity(q, d.eid)) out.push_back(std::move(e));
  }
  return out;
}

std::vector<EntityPtr> EntityAttributeFuncs::entities(const EntityAttribute& attribute, const Value& value) {
  QPtr q;
  return lookup(ThreadQ(q), attribute, value);
}

EntityPtr EntityAttributeFuncs::entity(const Q& q, const EntityAttribute& attribute, const Value& value) {
  // Uniqueness is checked before the value is converted, so a non-unique attribute gives this
  // error even if the value is also of the wrong kind.
  if (!attribute.attr().schema().unique()) {
    throw quill::util::IllegalArgumentException("attribute " + quill::records::RecordText(attribute.attr()) +
                                                " is not unique");
  }
  const auto found = q.query(query::LookupUnique{attribute.attr(), toIndexValue(attribute, value), AllParts()});
  if (!found) return nullptr;
  // A null result therefore means either that no entity holds the value or that its holder has no
  // entity object.
  return EntitiesImplFuncs::entity(q, found->eid);
}

EntityPtr EntityAttributeFuncs::entity(const EntityAttribute& attribute, const Value& value) {
  QPtr q;
  return entity(ThreadQ(q), attribute, value);
}

std::shared_ptr<const AttributeSerializer> EntitiesImplFuncs::attributeSerializer(const Q& q, Attribute attribute) {
  // The attribute's own entity object carries the serializer. The local pointer keeps that object
  // alive while declared points into it, and a null object simply makes the cast give null.
  const auto object = entity(q, attribute.eid());
  const auto* declared = dynamic_cast<const EntityAttribute*>(object.get());
  return declared ? declared->serializer() : nullptr;
}

// One Q serves the whole read, so a reference is resolved to its entity object through the same
// query API that gave its id.
Value GetRequiredValue(const Entity& entity, const EntityAttribute& attribute) {
  QPtr q;
  return EntityAttributeFuncs::getRequired(ThreadQ(q), entity, attribute);
}

std::optional<Value> GetOptionalValue(const Entity& entity, const EntityAttribute& attribute) {
  QPtr q;
  return EntityAttributeFuncs::getOptional(ThreadQ(q), entity, attribute);
}

std::vector<Value> GetManyValues(const Entity& entity, const EntityAttribute& attribute) {
  QPtr q;
  return EntityAttributeFuncs::getMany(ThreadQ(q), entity, attribute);
}

// Entity::Type is a reference attribute, so lookup turns this type's object into its id and finds
// the entities whose type is that id.
std::vector<EntityPtr> EntityType::all() const { return EntityAttributeFuncs::entities(Entity::Type(), Value(object())); }

// Loads every entity of the type before counting, so the cost grows with their number even though
// one is expected.
EntityPtr EntityType::single() const {
  auto all_ = all();
  if (all_.empty()) throw quill::util::NoSuchElementException("Collection is empty.");
  if (all_.size() > 1) throw quill::util::IllegalArgumentException("Collection has more than one element.");
  return all_.front();
}

// Differs from single only when there are no entities, where it returns null; more than one is
// still an error.
EntityPtr EntityType::singleOrNull() const {
  auto all_ = all();
  if (all_.empty()) return nullptr;
  if (all_.size() > 1) {
    // The size check guarantees two elements, so both indexes are valid; further ones are not
    // named.
    throw quill::util::IllegalArgumentException("Collection contains more than one matching element: " +
                                                all_[0]->Text() + ", " + all_[1]->Text());
  }
  return all_.front();
}

}  // namespace tendrildb
