#pragma once
// The rete network: every live query of one rete as a graph of shared nodes, kept current as
// changes arrive. Used from the rete's event loop only.

#include "kernel/rete/query.h"
#include "kernel/tendrildb/change.h"

#include <memory>
#include <vector>

namespace quill::kernel::rete {

// Would carry a query tracer with an observation; nothing installs one.
struct QueryTracingKey {};

class ReteNetwork {
 public:
  virtual ~ReteNetwork() = default;
  // Registers an observer of the query that ends when the returned subscription closes, or when one
  // of `dependencies` (observable matches of this network) is retracted. An already invalidated
  // dependency gives a subscription that does nothing, and the observer is never started.
  virtual SubscriptionPtr observeQuery(const QueryPtr& query, const QueryTracingKey* tracingKey,
                                       const std::vector<MatchPtr>& dependencies, const QueryObserverPtr& observer) = 0;
  // Propagates one change and commits it: the rete's state moves to its dbAfter, and every observer
  // that a token reached receives one token set.
  virtual void propagateChange(const tendrildb::Change& change) = 0;
};

}  // namespace quill::kernel::rete
