/*
 * Prints the cached data as text and derives a new cache from an old one when datoms change.
 * Invalidation goes from a changed datom to its patterns, from a pattern to the queries filed
 * under it, and from those to their results, working on builders while the source data stays as it
 * was.
 */
#include "kernel/tendrildb/query_cache.h"

namespace tendrildb {

namespace {

std::string ResultText(const QueryResult& r) {
  return std::visit([](const auto& v) { return quill::records::ValueText(v); }, r);
}

}  // namespace

std::string QueryCacheData::toString() const {
  std::string out = "QueryCacheData(patternToQuery={";
  bool first = true;
  for (const auto& [h, queries] : patternToQuery) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(h) + "=[";
    bool first_query = true;
    for (const auto& q : queries) {
      if (!first_query) out += ", ";
      first_query = false;
      out += ToString(q);
    }
    out += "]";
  }
  out += "}, queryToResult={";
  first = true;
  for (const auto& [q, r] : queryToResult) {
    if (!first) out += ", ";
    first = false;
    out += ToString(q) + "=" + ResultText(r);
  }
  return out + "})";
}

QueryCache::QueryCache() : QueryCache(std::make_shared<const QueryCacheData>()) {}

std::shared_ptr<QueryCache> QueryCache::invalidate(const Novelty& novelty) const {
  // A single load gives one snapshot, so both builders start from maps that belong together.
  const auto d = cell_.load();
  // With no pattern cached there is nothing to remove: no need to hash every datom of the novelty.
  if (d->patternToQuery.isEmpty()) return std::make_shared<QueryCache>(std::make_shared<const QueryCacheData>(*d));
  auto patterns = d->patternToQuery.builder();
  auto results = d->queryToResult.builder();
  novelty.forEach([&](const Datom& datom) {
    for (PatternHash h : Pattern::patternHashes(datom.eid, datom.attr, datom.value)) {
      patterns.remove(h);
      // The queries are read from the snapshot, because the builder has just lost its entry for
      // this pattern.
      if (const auto* queries = d->patternToQuery.get(h)) {
        for (const auto& q : *queries) results.remove(q);
      }
    }
  });
  return std::make_shared<QueryCache>(std::make_shared<const QueryCacheData>(QueryCacheData{patterns.build(), results.build()}));
}

}  // namespace tendrildb
