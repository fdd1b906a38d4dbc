#pragma once
// Lookups shared by the entity families whose kinds are declared elsewhere: the registered types of a
// family, and an entity's own type as its family's type.

#include "kernel/base/errors.h"
#include "kernel/tendrildb/attributes.h"
#include "kernel/tendrildb/entity_access.h"

#include <string>
#include <vector>

namespace app::entities {

// Of all entity types registered in the thread's database, those of family T, in the engine's order.
template <class T>
std::vector<const T*> registeredTypesOf() {
  std::vector<const T*> out;
  for (const auto& entity : tendrildb::EntityType::Type().all()) {
    if (const auto* type = dynamic_cast<const T*>(entity.get())) out.push_back(type);
  }
  return out;
}

// The entities of every type of family T, type after type, as E.
template <class E, class T>
std::vector<std::shared_ptr<const E>> allOf() {
  std::vector<std::shared_ptr<const E>> out;
  for (const T* type : registeredTypesOf<T>()) {
    for (const auto& entity : type->all()) out.push_back(std::static_pointer_cast<const E>(entity));
  }
  return out;
}

// The entity's type, which must be of family T ("<type> is not <what>").
template <class T>
const T& ownTypeAs(const tendrildb::Entity& entity, const char* what) {
  const auto entityType = tendrildb::Entity::Type().getValue(entity);
  const auto* typed = dynamic_cast<const T*>(entityType.get());
  if (!typed) throw quill::util::IllegalStateException(entityType->Text() + " is not " + what);
  return *typed;
}

// The first entity of a type of family T whose unique `id` attribute holds `id`, as E.
template <class E, class T, class Id>
std::shared_ptr<const E> findByIdOf(const Id& id) {
  if (!id) throw quill::util::IllegalArgumentException("id");
  for (const T* type : registeredTypesOf<T>()) {
    if (auto found = tendrildb::EntityAttributeFuncs::entity(type->id, tendrildb::Value(tendrildb::Value::Object(id)))) {
      return std::static_pointer_cast<const E>(found);
    }
  }
  return nullptr;
}

}  // namespace app::entities
