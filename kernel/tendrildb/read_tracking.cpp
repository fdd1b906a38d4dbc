/*
 * Reports the pattern of an index query to the tracking context, then lets the wrapped query API
 * answer.
 */
#include "kernel/tendrildb/read_tracking.h"

#include "kernel/base/errors.h"

namespace tendrildb {

QueryResult ReadTrackingQueryAPI::queryIndex(const IndexQuery& query) const {
  // Witnessed first, so a query that throws is reported too.
  context_->witness(patternHash(query));
  return queryAPI_->queryIndex(query);
}

QPtr ReadTrackingFuncs::withReadTrackingContext(const QPtr& q, std::shared_ptr<ReadTrackingContext> context) {
  if (dynamic_cast<const ReadTrackingQueryAPI*>(q.get()) != nullptr) throw quill::util::IllegalArgumentException();
  return std::make_shared<ReadTrackingQueryAPI>(q, std::move(context));
}

}  // namespace tendrildb
