#pragma once
// Q: the read interface of the database. A database value, the mutable database of a running change
// and the read-tracking wrapper around either implement it.

#include "kernel/tendrildb/index_query.h"

#include <memory>
#include <optional>
#include <span>

namespace tendrildb {

class Mut;

class Q : public std::enable_shared_from_this<Q> {
 public:
  virtual ~Q() = default;

  // Returns when the entity exists, else fails with EntityDoesNotExistException.
  virtual void assertEntityExists(EID eid, std::optional<Attribute> attribute,
                                  std::optional<Attribute> referenceAttribute) const = 0;
  // Whether every entity of `eids` exists, as assertEntityExists would find each; many ids are read
  // fastest in ascending order (read without sign), in which neighbours share their path.
  virtual bool entitiesExist(std::span<const EID> eids) const = 0;
  // The query API below every wrapper; a database value answers itself.
  virtual std::shared_ptr<const Q> original() const = 0;
  // This query API as the mutable database of a change, or null when it is none: what a dynamic cast
  // would find, at the cost of one call (every write of a change asks).
  virtual const Mut* asMut() const { return nullptr; }
  virtual QueryResult queryIndex(const IndexQuery& query) const = 0;

  // The typed form: query(query::GetOne{...}) answers std::optional<Versioned>.
  template <class Kind>
  typename Kind::Result query(const Kind& kind) const {
    return std::get<typename Kind::Result>(queryIndex(IndexQuery(kind)));
  }
};

using QPtr = std::shared_ptr<const Q>;

}  // namespace tendrildb
