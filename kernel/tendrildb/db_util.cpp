/*
 * Answers small questions about entities and attributes by querying a Q and unwrapping the result,
 * and builds message texts from the answers. The ident and type helpers rest on getOne and
 * lookupOne, which report absence as nullopt. The display functions chain these reads: a datom's
 * text needs the entity's type, that type's ident and the attribute's ident, so it takes several
 * queries and can itself throw.
 */
#include "kernel/tendrildb/db_util.h"

#include "kernel/base/errors.h"
#include "kernel/tendrildb/builtin.h"
#include "kernel/tendrildb/errors.h"

namespace tendrildb {

namespace {

// Absence passes through as nullopt, but a present value that is not a string is an error.
std::optional<std::string> TextOf(const std::optional<Value>& v) {
  if (!v) return std::nullopt;
  if (const auto* s = v->Get<std::string>()) return *s;
  throw quill::util::TypeErrorException("ident " + v->Text() + " is not a text");
}

}  // namespace

std::optional<Value> DBUtilFuncs::getOne(const Q& q, EID eid, Attribute attribute, bool throwIfNoEntity) {
  auto versioned = q.query(query::GetOne{eid, attribute, throwIfNoEntity});
  if (!versioned) return std::nullopt;
  // x may itself be empty, so callers cannot tell a missing result from a result without a value.
  return versioned->x;
}

std::optional<EID> DBUtilFuncs::lookupOne(const Q& q, Attribute attribute, const Value& value) {
  auto found = q.query(query::LookupUnique{attribute, value, AllParts()});
  if (!found) return std::nullopt;
  return found->eid;
}

// An attribute is itself an entity, so the id found for the ident converts to an Attribute;
// attributeIdent goes the opposite way through the attribute's eid.
std::optional<Attribute> DBUtilFuncs::attributeByIdent(const Q& q, std::string_view ident) {
  auto found = lookupOne(q, builtin::AttributeIdentAttr(), Value(std::string(ident)));
  if (!found) return std::nullopt;
  return Attribute::fromEID(*found);
}

std::optional<std::string> DBUtilFuncs::attributeIdent(const Q& q, Attribute attribute) {
  return TextOf(getOne(q, attribute.eid(), builtin::AttributeIdentAttr()));
}

std::optional<EID> DBUtilFuncs::entityType(const Q& q, EID eid) {
  auto type = getOne(q, eid, builtin::EntityTypeAttr());
  if (!type) return std::nullopt;
  return type->Int();
}

std::optional<std::string> DBUtilFuncs::entityTypeIdent(const Q& q, EID type) {
  return TextOf(getOne(q, type, builtin::EntityTypeIdentAttr()));
}

std::string DBUtilFuncs::displayEntityType(const Q& q, EID type) { return entityTypeIdent(q, type).value_or("unknown"); }

std::string DBUtilFuncs::displayEntity(const Q& q, EID eid) {
  const auto type = entityType(q, eid);
  // For entity 42 this gives "Person[42]" when its type has the ident Person, "unknown[42]" when
  // the type has no ident, and "null[42]" when the entity has no type.
  return (type ? displayEntityType(q, *type) : std::string("null")) + "[" + std::to_string(eid) + "]";
}

std::string DBUtilFuncs::displayAttribute(const Q& q, Attribute attribute) {
  auto ident = attributeIdent(q, attribute);
  if (!ident) throw quill::util::MissingValueException("attribute " + std::to_string(attribute.attr) + " has no ident");
  return *ident;
}

std::string DBUtilFuncs::displayDatom(const Q& q, const Datom& d) {
  // Same field order as QuillText for a datom, but with names looked up in q; it throws when the
  // attribute has no ident.
  return "Datom[" + displayEntity(q, d.eid) + ", " + displayAttribute(q, d.attr) + ", " + d.value.Text() + ", " +
         std::to_string(d.tx) + ", " + (d.added ? "true" : "false") + "]";
}

// When both attributes are given, attribute decides the message and referenceAttribute is ignored.
void throwEntityDoesNotExist(const Q& q, EID eid, std::optional<Attribute> attribute,
                             std::optional<Attribute> referenceAttribute) {
  const std::string id = std::to_string(eid);
  // An attribute without an ident is named "null".
  if (attribute) {
    // Uses attributeIdent rather than displayAttribute, whose exception for a missing ident would
    // replace this one.
    throw EntityDoesNotExistException("Access to attribute " + DBUtilFuncs::attributeIdent(q, *attribute).value_or("null") +
                                      " of non-existing entity " + id);
  }
  if (referenceAttribute) {
    throw EntityDoesNotExistException("Trying to set reference " +
                                      DBUtilFuncs::attributeIdent(q, *referenceAttribute).value_or("null") +
                                      " to non-existing entity " + id);
  }
  throw EntityDoesNotExistException("Entity does not exist " + id);
}

std::shared_ptr<const Entity> EntitiesImplFuncs::entity(const Q& q, EID eid) {
  auto value = DBUtilFuncs::getOne(q, eid, builtin::EntityObjectAttr());
  if (!value) return nullptr;
  const auto* object = value->Get<Value::Object>();
  // Null here covers both a value that holds no object and an object that is not an Entity, so one
  // check rejects both.
  auto entity = object ? std::dynamic_pointer_cast<const Entity>(*object) : nullptr;
  if (!entity) throw quill::util::TypeErrorException("value " + value->Text() + " of entity " + std::to_string(eid) + " is not an entity object");
  return entity;
}

std::vector<Attribute> EntitiesImplFuncs::entityTypePossibleAttributes(const Q& q, EID type) {
  std::vector<Attribute> out;
  // Each datom's value is the integer id of an attribute; order and repeats stay as the query
  // yields them.
  for (const auto& d : q.query(query::GetMany{type, builtin::PossibleAttributesAttr()})) out.push_back(Attribute(d.value.Int()));
  return out;
}

}  // namespace tendrildb
