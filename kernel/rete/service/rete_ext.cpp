/*
 * Builds the joint existence query for a list of entities and reports a wait that ran out of time.
 */
#include "kernel/rete/service/rete_ext.h"

namespace quill::kernel {

// The list must not be empty, since front() is read at once; tryWithEntities handles that case
// before calling. [a, b, c] becomes (a and b) and c.
rete::Query<rete::Maybe, rete::Unit> ReteExtFuncs::allExist(const std::vector<tendrildb::EntityPtr>& entities) {
  rete::Query<rete::Maybe, rete::Unit> all = rete::QueriesFuncs::existence(*entities.front());
  for (size_t i = 1; i < entities.size(); ++i) all = rete::QueriesFuncs::and_(all, rete::QueriesFuncs::existence(*entities[i]));
  return all;
}

// Logs before throwing, so the timeout leaves a trace even if the cancellation is swallowed
// further up.
void ReteExtFuncs::timedOut(const std::string& getter, std::chrono::nanoseconds timeout) {
  const std::string limit = DurationText(timeout);
  Logger::logger().Error(
      "", std::make_exception_ptr(util::Error("Timed out waiting for " + getter + " to return not null, " + limit)));
  throw runtime::CancellationException(getter + " is null, after " + limit);
}

}  // namespace quill::kernel
