/*
 * Builds the built-in attributes from their idents and hands them out by value. Declared asks
 * EidGen for the memoized id of an ident in SchemaPart and pairs it with the schema the accessor
 * chose. Each accessor does this once, on its first call, and keeps the result in a function-local
 * static.
 */
#include "kernel/tendrildb/builtin.h"

#include "kernel/tendrildb/impl/eid_gen.h"

namespace tendrildb::builtin {

namespace {

Attribute Declared(const char* ident, Schema schema) {
  return Attribute::Make(impl::EidGen::memoizedEID(SchemaPart, ident), schema);
}

}  // namespace

Attribute EntityTypeAttr() {
  static const Attribute a = Declared("Entity/type", Schema(Schema::kRef | Schema::kCascadeDeleteBy | Schema::kRequired));
  return a;
}

Attribute EntityObjectAttr() {
  static const Attribute a = Declared("Entity/entityObject", Schema(0));
  return a;
}

Attribute EntityTypeIdentAttr() {
  static const Attribute a = Declared("tendrildb.EntityType/ident", Schema(Schema::kUnique | Schema::kRequired));
  return a;
}

Attribute PossibleAttributesAttr() {
  static const Attribute a = Declared("tendrildb.EntityType/possibleAttributes", Schema(Schema::kMany | Schema::kRef));
  return a;
}

Attribute AttributeIdentAttr() {
  static const Attribute a = Declared("tendrildb.Attribute/ident", Schema(Schema::kUnique | Schema::kRequired));
  return a;
}

}  // namespace tendrildb::builtin
