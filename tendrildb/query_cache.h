#pragma once
// The query cache that every database value carries: which cached queries read each pattern, and
// their results. Nothing in this system fills it yet; each mutation still invalidates it, which
// yields a new cache and leaves the old one (and the database value holding it) untouched.

#include "tendrildb/impl/hash_trie_map.h"
#include "tendrildb/novelty.h"
#include "tendrildb/pattern.h"

#include <atomic>
#include <memory>
#include <string>

namespace tendrildb {

struct PatternHasher {
  size_t operator()(PatternHash h) const { return static_cast<uint32_t>(quill::records::ValueHash(h)); }
};

struct QueryCacheData {
  using QuerySet = impl::HashTrieMap<IndexQuery, std::monostate, IndexQueryHasher>;
  using PatternToQuery = impl::HashTrieMap<PatternHash, QuerySet, PatternHasher>;
  using QueryToResult = impl::HashTrieMap<IndexQuery, QueryResult, IndexQueryHasher>;

  PatternToQuery patternToQuery;
  QueryToResult queryToResult;

  std::string toString() const;
};

class QueryCache {
 public:
  QueryCache() : QueryCache(std::make_shared<const QueryCacheData>()) {}
  explicit QueryCache(std::shared_ptr<const QueryCacheData> data) : cell_(std::move(data)) {}

  std::shared_ptr<const QueryCacheData> data() const { return cell_.load(); }
  // A new cache without the queries that the novelty's datoms can change.
  std::shared_ptr<QueryCache> invalidate(const Novelty& novelty) const;
  std::shared_ptr<QueryCache> invalidate(const MutableNovelty& novelty) const { return invalidate(*novelty.novelty()); }

 private:
  std::atomic<std::shared_ptr<const QueryCacheData>> cell_;
};

}  // namespace tendrildb
