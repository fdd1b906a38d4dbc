#pragma once
// Free query helpers over a Q, or over a DbContext (where they read through the context's impl), and
// the display texts of entities, attributes and datoms used in messages.

#include "tendrildb/db_context.h"
#include "tendrildb/entity.h"
#include "tendrildb/q.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tendrildb {

struct DBUtilFuncs {
  static QueryResult queryIndex(const Q& q, const IndexQuery& query) { return q.queryIndex(query); }
  // The value of a single-valued attribute, or none.
  static std::optional<Value> getOne(const Q& q, EID eid, Attribute attribute, bool throwIfNoEntity = false);
  // The entity that holds `value` in a unique attribute, or none.
  static std::optional<EID> lookupOne(const Q& q, Attribute attribute, const Value& value);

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
  static std::optional<EID> lookupOne(const DbContext& c, Attribute attribute, const Value& value) {
    return lookupOne(*c.impl(), attribute, value);
  }
  static std::string displayEntity(const DbContext& c, EID eid) { return displayEntity(*c.impl(), eid); }
  static std::string displayAttribute(const DbContext& c, Attribute a) { return displayAttribute(*c.impl(), a); }
  static std::string displayDatom(const DbContext& c, const Datom& d) { return displayDatom(*c.impl(), d); }
};

// Fails with EntityDoesNotExistException naming what was being done to the missing entity.
[[noreturn]] void throwEntityDoesNotExist(const Q& q, EID eid, std::optional<Attribute> attribute,
                                          std::optional<Attribute> referenceAttribute);

struct EntitiesImplFuncs {
  // The entity object of eid, or none; a stored value that is not an entity object is a type error.
  static std::shared_ptr<const Entity> entity(const Q& q, EID eid);
  static std::shared_ptr<const Entity> entity(const DbContext& c, EID eid) { return entity(*c.impl(), eid); }
  // The attributes an entity type lists as possible, in the order of its datoms.
  static std::vector<Attribute> entityTypePossibleAttributes(const Q& q, EID entityType);
};

}  // namespace tendrildb
