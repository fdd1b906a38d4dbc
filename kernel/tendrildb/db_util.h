#pragma once
// Free query helpers over a Q, or over a DbContext (where they read through the context's impl), and
// the display texts of entities, attributes and datoms used in messages.

#include "kernel/base/record.h"
#include "kernel/fastutil/open_hash_set.h"
#include "kernel/tendrildb/db_context.h"
#include "kernel/tendrildb/entity.h"
#include "kernel/tendrildb/novelty.h"
#include "kernel/tendrildb/q.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tendrildb {

class AttributeSerializer;
struct CreateEntity;
class MutableDb;
class Instruction;

// A required attribute of an entity's type that the entity lacks.
struct MissingRequiredAttribute {
  EID eid;
  Attribute attr;
  bool operator==(const MissingRequiredAttribute&) const = default;
};
QUILL_RECORD(MissingRequiredAttribute, eid, attr)

struct DBUtilFuncs {
  static QueryResult queryIndex(const Q& q, const IndexQuery& query) { return q.queryIndex(query); }
  // The value of a single-valued attribute, or none.
  static std::optional<Value> getOne(const Q& q, EID eid, Attribute attribute, bool throwIfNoEntity = false);
  // The entity that holds `value` in a unique attribute, or none.
  static std::optional<EID> lookupOne(const Q& q, Attribute attribute, const Value& value);

  // The registered attribute whose ident is `ident`, or none.
  static std::optional<Attribute> attributeByIdent(const Q& q, std::string_view ident);
  static std::optional<Attribute> attributeByIdent(const DbContext& c, std::string_view ident) {
    return attributeByIdent(*c.impl(), ident);
  }
  static std::optional<std::string> attributeIdent(const Q& q, Attribute attribute);
  static std::optional<EID> entityType(const Q& q, EID eid);
  static std::optional<std::string> entityTypeIdent(const Q& q, EID entityType);

  // The type's ident, or "unknown".
  static std::string displayEntityType(const Q& q, EID entityType);
  // "<type display>[<eid>]", with "null" for an entity without a type.
  static std::string displayEntity(const Q& q, EID eid);
  // The attribute's ident; an attribute without one is a missing-value error.
  static std::string displayAttribute(const Q& q, Attribute attribute);
  static std::string displayDatom(const Q& q, const Datom& datom);

  // The same, reading through a context.
  static QueryResult queryIndex(const DbContext& c, const IndexQuery& query) { return c.impl()->queryIndex(query); }
  static std::optional<Value> getOne(const DbContext& c, EID eid, Attribute attribute, bool throwIfNoEntity = false) {
    return getOne(*c.impl(), eid, attribute, throwIfNoEntity);
  }
  static std::optional<std::string> attributeIdent(const DbContext& c, Attribute a) { return attributeIdent(*c.impl(), a); }
  static std::optional<EID> entityType(const DbContext& c, EID eid) { return entityType(*c.impl(), eid); }
  static std::optional<std::string> entityTypeIdent(const DbContext& c, EID t) { return entityTypeIdent(*c.impl(), t); }
  static std::optional<EID> lookupOne(const DbContext& c, Attribute attribute, const Value& value) {
    return lookupOne(*c.impl(), attribute, value);
  }
  static std::string displayEntityType(const DbContext& c, EID type) { return displayEntityType(*c.impl(), type); }
  static std::string displayEntity(const DbContext& c, EID eid) { return displayEntity(*c.impl(), eid); }
  static std::string displayAttribute(const DbContext& c, Attribute a) { return displayAttribute(*c.impl(), a); }
  static std::string displayDatom(const DbContext& c, const Datom& d) { return displayDatom(*c.impl(), d); }

  // Writes through a pipeline, a context whose query API is a Mut (mutable_db.cpp): applies one
  // instruction; adds one value (in index form) with a fresh seed; retracts an entity with its cascade.
  static ExpansionNovelty mutate(DbContext& pipeline, const std::shared_ptr<const Instruction>& instruction);
  static ExpansionNovelty add(DbContext& pipeline, EID eid, Attribute attribute, const Value& value);
  static ExpansionNovelty retractEntity(DbContext& pipeline, EID eid);

  // The entities that retracting eid retracts by instructions of their own: eid and every entity the
  // cascade reaches across a partition boundary (retraction.cpp).
  static quill::fastutil::IntOpenHashSet entitiesToRetract(const MutableDb& db, EID eid);
  // The required attributes of the type that the entity holds no value for, in the type's order.
  static std::vector<MissingRequiredAttribute> missingRequiredAttrs(const Q& q, EID eid, EID entityType);
  static std::vector<MissingRequiredAttribute> missingRequiredAttrs(const DbContext& c, EID eid, EID entityType) {
    return missingRequiredAttrs(*c.impl(), eid, entityType);
  }
  static std::string message(const DbContext& c, const MissingRequiredAttribute& missingRequiredAttribute);

  // Instructions for stored data of an attribute or an entity type that the program does not
  // declare, with the ids their declarations would get (instructions.cpp).
  static std::shared_ptr<const CreateEntity> createUnknownAttribute(std::string_view ident, Schema schema);
  static std::shared_ptr<const CreateEntity> createUnknownEntityType(std::string_view ident,
                                                                     const std::vector<Attribute>& attributes);
};

// Fails with EntityDoesNotExistException naming what was being done to the missing entity.
[[noreturn]] void throwEntityDoesNotExist(const Q& q, EID eid, std::optional<Attribute> attribute,
                                          std::optional<Attribute> referenceAttribute);

struct EntitiesImplFuncs {
  // The entity object of eid, or none; a stored value that is not an entity object is a type error.
  static std::shared_ptr<const Entity> entity(const Q& q, EID eid);
  static std::shared_ptr<const Entity> entity(const DbContext& c, EID eid) { return entity(*c.impl(), eid); }
  // The serializer an attribute was declared with; none for references, transient and unknown attributes.
  static std::shared_ptr<const AttributeSerializer> attributeSerializer(const Q& q, Attribute attribute);
  // The attributes an entity type lists as possible, in the order of its datoms.
  static std::vector<Attribute> entityTypePossibleAttributes(const Q& q, EID entityType);
};

}  // namespace tendrildb
