#pragma once
// The observable query: the same matches as a query, each wrapped in an ObservableMatch that the
// wrapper invalidates when the query retracts the match (Unsatisfied) or the observation's scope
// closes (Disposed).

#include "kernel/rete/matches/observable_match.h"
#include "kernel/rete/query.h"

namespace quill::kernel::rete::impl {

struct ObservableMatchFuncs {
  static QueryPtr observable(QueryPtr query, const void* owner, NodeId observerId);
};

}  // namespace quill::kernel::rete::impl
