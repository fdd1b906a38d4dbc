/*
 * Prints the cached data and derives a cache without the results that a set of datoms can affect.
 * invalidate turns each datom into pattern hashes, finds the queries listed under them and drops
 * their results.
 */
#include "tendrildb/query_cache.h"

namespace tendrildb {

namespace {

std::string ResultText(const QueryResult& r) {
  return std::visit([](const auto& v) { return quill::records::ValueText(v); }, r);
}

}  // namespace

std::string QueryCacheData::toString() const {
  std::string out = "QueryCacheData(patternToQuery={";
  bool first = true;
  patternToQuery.forEach([&](PatternHash h, const QuerySet& queries) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(h) + "=[";
    bool first_query = true;
    queries.forEach([&](const IndexQuery& q, std::monostate) {
      if (!first_query) out += ", ";
      first_query = false;
      out += ToString(q);
    });
    out += "]";
  });
  out += "}, queryToResult={";
  first = true;
  queryToResult.forEach([&](const IndexQuery& q, const QueryResult& r) {
    if (!first) out += ", ";
    first = false;
    out += ToString(q) + "=" + ResultText(r);
  });
  return out + "})";
}

std::shared_ptr<QueryCache> QueryCache::invalidate(const Novelty& novelty) const {
  const auto d = cell_.load();
  // A new editor owns none of the snapshot's nodes, so the removals below copy what they touch and
  // d stays as it was.
  const Editor editor;
  QueryCacheData next{d->patternToQuery, d->queryToResult};
  novelty.forEach([&](const Datom& datom) {
    for (PatternHash h : Pattern::patternHashes(datom.eid, datom.attr, datom.value)) {
      next.patternToQuery.remove(editor, h);
      // Read from d, because next has just lost this hash. A hash met again only repeats removals
      // that find nothing.
      if (const auto* queries = d->patternToQuery.get(h)) {
        queries->forEach([&](const IndexQuery& q, std::monostate) { next.queryToResult.remove(editor, q); });
      }
    }
  });
  return std::make_shared<QueryCache>(std::make_shared<const QueryCacheData>(std::move(next)));
}

}  // namespace tendrildb
