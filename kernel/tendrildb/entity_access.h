#pragma once
// Typed reads of entities through their declared attributes, over a given Q, a given DbContext, or
// the context bound to the thread. Reads return fresh collections owned by the caller.

#include "kernel/tendrildb/attributes.h"
#include "kernel/tendrildb/db_context.h"
#include "kernel/tendrildb/q.h"

#include <memory>
#include <optional>
#include <vector>

namespace tendrildb {

using EntityPtr = std::shared_ptr<const Entity>;

struct EntityFuncs {
  // The entity object of eid in the thread's current database, or none.
  static EntityPtr entity(EID eid);
  // An entity exists when it has a type.
  static bool entityExists(const Q& q, EID eid);
  static bool exists(const Entity& entity);
};

struct EntityAttributeFuncs {
  // Index form: an entity becomes its id for a reference attribute; other values stay.
  static Value toIndexValue(const EntityAttribute& attribute, const Value& value);
  // Value form: an entity id of a reference attribute becomes its entity object.
  static Value fromIndexValue(const Q& q, const EntityAttribute& attribute, const Value& value);

  // By the attribute's class: required (fails when absent), optional, many.
  static Value getRequired(const Q& q, const Entity& entity, const EntityAttribute& attribute);
  static std::optional<Value> getOptional(const Q& q, const Entity& entity, const EntityAttribute& attribute);
  static std::vector<Value> getMany(const Q& q, const Entity& entity, const EntityAttribute& attribute);

  // The entities that hold `value` (value form) for the attribute; ids without an object are left out.
  static std::vector<EntityPtr> lookup(const Q& q, const EntityAttribute& attribute, const Value& value);
  static std::vector<EntityPtr> lookup(const DbContext& c, const EntityAttribute& attribute, const Value& value) {
    return lookup(*c.impl(), attribute, value);
  }
  static std::vector<EntityPtr> entities(const EntityAttribute& attribute, const Value& value);
  // The one entity that holds `value` for a unique attribute, or none.
  static EntityPtr entity(const Q& q, const EntityAttribute& attribute, const Value& value);
  static EntityPtr entity(const DbContext& c, const EntityAttribute& attribute, const Value& value) {
    return entity(*c.impl(), attribute, value);
  }
  static EntityPtr entity(const EntityAttribute& attribute, const Value& value);

  // Typed forms.
  template <class T>
  static T get(const Q& q, const Entity& entity, const RequiredAttr<T>& attribute) {
    return ValueCodec<T>::from(getRequired(q, entity, attribute));
  }
  template <class T>
  static std::optional<T> get(const Q& q, const Entity& entity, const OptionalAttr<T>& attribute) {
    auto v = getOptional(q, entity, attribute);
    if (!v) return std::nullopt;
    return ValueCodec<T>::from(*v);
  }
  template <class T>
  static std::vector<T> get(const Q& q, const Entity& entity, const ManyAttr<T>& attribute) {
    std::vector<T> out;
    for (const Value& v : getMany(q, entity, attribute)) out.push_back(ValueCodec<T>::from(v));
    return out;
  }
  template <class A>
  static auto get(const DbContext& context, const Entity& entity, const A& attribute) {
    return get(*context.impl(), entity, attribute);
  }
  template <class T>
  static std::vector<EntityPtr> lookup(const Q& q, const EntityAttribute& attribute, const T& value)
    requires(!std::is_same_v<T, Value>)
  {
    return lookup(q, attribute, ValueCodec<T>::to(value));
  }
  template <class T>
  static EntityPtr entity(const Q& q, const EntityAttribute& attribute, const T& value)
    requires(!std::is_same_v<T, Value>)
  {
    return entity(q, attribute, ValueCodec<T>::to(value));
  }
};

// Thread-context reads by attribute class.
template <class T>
T getRequired(const Entity& entity, const RequiredAttr<T>& attribute) {
  return attribute.getValue(entity);
}
template <class T>
std::optional<T> getOptional(const Entity& entity, const OptionalAttr<T>& attribute) {
  return attribute.getValue(entity);
}
template <class T>
std::vector<T> getMany(const Entity& entity, const ManyAttr<T>& attribute) {
  return attribute.getValue(entity);
}

}  // namespace tendrildb
