#pragma once
// The query cache that every database value carries: which cached queries read each pattern, and
// their results. Nothing in this system fills it yet; each mutation still invalidates it, which
// yields a new cache and leaves the old one (and the database value holding it) untouched.

#include "kernel/persistent/persistent_hash_map.h"
#include "kernel/persistent/persistent_hash_set.h"
#include "kernel/tendrildb/novelty.h"
#include "kernel/tendrildb/pattern.h"

#include <atomic>
#include <memory>
#include <string>

namespace tendrildb {

struct QueryHash32 {
  int32_t operator()(const IndexQuery& q) const { return QueryHash(q); }
};

struct QueryCacheData {
  using QuerySet = quill::util::PersistentHashSet<IndexQuery, QueryHash32>;
  using PatternToQuery = quill::util::PersistentHashMap<PatternHash, QuerySet>;
  using QueryToResult = quill::util::PersistentHashMap<IndexQuery, QueryResult, QueryHash32>;

  PatternToQuery patternToQuery;
  QueryToResult queryToResult;

  std::string toString() const;
};

class QueryCache {
 public:
  QueryCache();
  explicit QueryCache(std::shared_ptr<const QueryCacheData> data) : cell_(std::move(data)) {}

  std::shared_ptr<const QueryCacheData> data() const { return cell_.load(); }
  // A new cache without the queries that the novelty's datoms can change.
  std::shared_ptr<QueryCache> invalidate(const Novelty& novelty) const;
  std::shared_ptr<QueryCache> invalidate(const MutableNovelty& novelty) const { return invalidate(*novelty.novelty()); }

 private:
  std::atomic<std::shared_ptr<const QueryCacheData>> cell_;
};

}  // namespace tendrildb
