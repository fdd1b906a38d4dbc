#pragma once
// Entity: the in-memory object of an entity, kept as the value of its built-in "Entity/entityObject"
// attribute.

#include "tendrildb/ids.h"
#include "tendrildb/value.h"

namespace tendrildb {

class Entity : public ValueObject {
 public:
  virtual EID eid() const = 0;
};

}  // namespace tendrildb
