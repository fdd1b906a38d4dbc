#pragma once
// Read tracking of one expansion: every index query that the expansion makes is answered through a
// tracker that folds the stamps of the shared facts it returned into a trace. The expansion's tx is
// then the trace of the instruction's seed and of those per-query traces, a function of their
// multiset: neither the order of the queries nor a fact of a local partition changes it.

#include "kernel/fastutil/array_list.h"
#include "kernel/tendrildb/mutable_db.h"

#include <cstdint>
#include <utility>

namespace quill::kernel::rebase {

inline constexpr int32_t kSharedPart = 2;
constexpr bool IsShared(tendrildb::EID eid) { return tendrildb::PartitionOf(eid) == kSharedPart; }

// A read-only query API that appends one trace per index query to its trace list.
class ExpansionReadTracker final : public tendrildb::Q {
 public:
  ExpansionReadTracker(tendrildb::QPtr delegate, tendrildb::QPtr target, fastutil::LongArrayList& traces)
      : delegate_(std::move(delegate)), target_(std::move(target)), traces_(traces) {}

  void assertEntityExists(tendrildb::EID eid, std::optional<tendrildb::Attribute> attribute,
                          std::optional<tendrildb::Attribute> referenceAttribute) const override {
    delegate_->assertEntityExists(eid, attribute, referenceAttribute);
  }
  bool entitiesExist(std::span<const tendrildb::EID> eids) const override { return delegate_->entitiesExist(eids); }
  tendrildb::QPtr original() const override { return delegate_->original(); }
  tendrildb::QueryResult queryIndex(const tendrildb::IndexQuery& query) const override;

 private:
  tendrildb::QPtr delegate_;
  tendrildb::QPtr target_;
  fastutil::LongArrayList& traces_;
};

struct ReadTraceFuncs {
  // Sorts `values` in place; h = 1, then h = 31 * h + mix(x) over them in ascending order.
  static int64_t trace(fastutil::LongArrayList& values);
  // The trace of the stamps of the shared facts, the entity-object attribute left out.
  static int64_t trace(const tendrildb::DatomList& datoms);
  // Runs the query on `q` and gives its result with its trace.
  static std::pair<tendrildb::QueryResult, int64_t> traceQuery(const tendrildb::Q& q, const tendrildb::IndexQuery& query);

  // mut's expansion of the instruction against `context`, with tx the trace of its seed and reads.
  // The context's query API is the tracker for the length of the inner expansion only.
  static tendrildb::Expansion expandInstructionWithReadTracking(tendrildb::DbContext& context, const tendrildb::Mut& mut,
                                                                const tendrildb::InstructionPtr& instruction);
};

}  // namespace quill::kernel::rebase
