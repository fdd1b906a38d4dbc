#pragma once
// Entity: the in-memory object of an entity, kept as the value of its built-in "Entity/entityObject"
// attribute. The attributes every entity has are declared by the "Entity" mixin (attributes.h).

#include "kernel/tendrildb/ids.h"
#include "kernel/tendrildb/value.h"

#include <memory>
#include <string>

namespace tendrildb {

class Mixin;
class EntityType;
template <class T>
class RequiredAttr;
template <class T>
class OptionalAttr;

class Entity : public ValueObject {
 public:
  virtual EID eid() const = 0;

  // The mixin "Entity" (module "tendril") and its three attributes.
  static const Mixin& mixin();
  // "Entity/type": required reference to the entity's type; an entity exists when it has one.
  static const RequiredAttr<std::shared_ptr<const EntityType>>& Type();
  // "Entity/entityObject": the entity's object; transient, never stored.
  static const OptionalAttr<std::shared_ptr<const ValueObject>>& EntityObject();
  // "Entity/module": the label of the declaring module; indexed.
  static const OptionalAttr<std::string>& Module();
};

}  // namespace tendrildb
