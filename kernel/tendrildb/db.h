#pragma once
// DB: the immutable database value, an index plus its query cache.

#include "kernel/tendrildb/impl/index.h"
#include "kernel/tendrildb/q.h"
#include "kernel/tendrildb/query_cache.h"

#include <memory>
#include <string>

namespace tendrildb {

class DB final : public Q {
 public:
  DB(impl::Index index, std::shared_ptr<QueryCache> queryCache)
      : index_(std::move(index)), queryCache_(std::move(queryCache)) {}

  // A database over five empty partitions (owned by a new editor) and an empty cache: the value the
  // empty database's registration change starts from.
  static std::shared_ptr<const DB> Blank();
  // The empty database: Blank after the change that registers the mixin "Entity" and the entity types
  // of entity types and of attributes. Made once, on first use.
  static std::shared_ptr<const DB> EMPTY();

  const impl::Index& index() const { return index_; }
  const std::shared_ptr<QueryCache>& queryCache() const { return queryCache_; }

  void assertEntityExists(EID eid, std::optional<Attribute> attribute,
                          std::optional<Attribute> referenceAttribute) const override;
  bool entitiesExist(std::span<const EID> eids) const override { return index_.entitiesExist(eids); }
  QPtr original() const override { return shared_from_this(); }
  // Straight to the index; the cache is not consulted on this path.
  QueryResult queryIndex(const IndexQuery& query) const override { return index_.queryIndex(query); }

  // Same index object; the cache does not count.
  bool operator==(const DB& other) const { return index_ == other.index_; }
  int32_t hashCode() const { return index_.hashCode(); }
  std::string toString() const { return "DB[" + std::to_string(hashCode()) + "]"; }

 private:
  impl::Index index_;
  std::shared_ptr<QueryCache> queryCache_;
};

}  // namespace tendrildb
