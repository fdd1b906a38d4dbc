#pragma once
// Ids of the built-in attributes that the index and the display helpers read directly. They are the
// memoized ids of the built-in idents with the built-in schemas, so every declaration of the same
// attribute arrives at the same id.

#include "kernel/tendrildb/ids.h"

namespace tendrildb::builtin {

// "Entity/type": required reference to the entity's type; an entity exists when it has one.
Attribute EntityTypeAttr();
// "Entity/entityObject": the in-memory object of an entity.
Attribute EntityObjectAttr();
// "tendrildb.EntityType/ident"
Attribute EntityTypeIdentAttr();
// "tendrildb.EntityType/possibleAttributes": the attributes an entity of a type may hold.
Attribute PossibleAttributesAttr();
// "tendrildb.Attribute/ident"
Attribute AttributeIdentAttr();

}  // namespace tendrildb::builtin
