#include "kernel/rebase/read_trace.h"

#include "kernel/base/errors.h"
#include "kernel/tendrildb/builtin.h"

namespace quill::kernel::rebase {
namespace {

using tendrildb::Attribute;
using tendrildb::DatomList;
using tendrildb::IndexQuery;
using tendrildb::QueryResult;
namespace query = tendrildb::query;

uint64_t mix(uint64_t x) {
  uint64_t t = x * 0x9E3779B97F4A7C15ULL;
  t ^= t >> 32;
  t ^= t >> 16;
  return t;
}

bool untraced(Attribute attribute) { return attribute == tendrildb::builtin::EntityObjectAttr(); }

int64_t traceOne(int64_t stamp) {
  fastutil::LongArrayList one(1);
  one.add(stamp);
  return ReadTraceFuncs::trace(one);
}

template <class R>
const R& resultAs(const QueryResult& result) {
  const R* held = std::get_if<R>(&result);
  if (held == nullptr) throw util::TypeErrorException("query result of an unexpected shape");
  return *held;
}

// A single-valued read traces its one stamp when it is about a shared entity, else 1.
int64_t traceSingle(Attribute attribute, const std::optional<std::pair<tendrildb::EID, int64_t>>& found) {
  if (untraced(attribute) || !found || !IsShared(found->first)) return 1;
  return traceOne(found->second);
}

int64_t traceOf(const IndexQuery& q, const QueryResult& result) {
  return std::visit(
      [&](const auto& kind) -> int64_t {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, query::Contains>) {
          if (untraced(kind.attribute)) return 1;
          const auto& r = resultAs<std::optional<tendrildb::TX>>(result);
          return traceSingle(kind.attribute, r ? std::optional(std::pair(kind.eid, *r)) : std::nullopt);
        } else if constexpr (std::is_same_v<K, query::GetOne>) {
          if (untraced(kind.attribute)) return 1;
          const auto& r = resultAs<std::optional<tendrildb::Versioned>>(result);
          return traceSingle(kind.attribute, r ? std::optional(std::pair(kind.eid, r->tx)) : std::nullopt);
        } else if constexpr (std::is_same_v<K, query::LookupUnique>) {
          if (untraced(kind.attribute)) return 1;
          const auto& r = resultAs<std::optional<tendrildb::VersionedEID>>(result);
          return traceSingle(kind.attribute, r ? std::optional(std::pair(r->eid, r->tx)) : std::nullopt);
        } else if constexpr (std::is_same_v<K, query::All>) {
          throw util::IllegalStateException("no trace for the query " + tendrildb::ToString(q));
        } else {
          return ReadTraceFuncs::trace(resultAs<DatomList>(result));
        }
      },
      q);
}

}  // namespace

int64_t ReadTraceFuncs::trace(fastutil::LongArrayList& values) {
  values.sort();
  uint64_t h = 1;
  for (int32_t i = 0; i < values.size(); ++i) h = 31 * h + mix(static_cast<uint64_t>(values.get(i)));
  return static_cast<int64_t>(h);
}

int64_t ReadTraceFuncs::trace(const DatomList& datoms) {
  fastutil::LongArrayList stamps(static_cast<int32_t>(datoms.size()));
  for (const auto& d : datoms) {
    if (IsShared(d.eid) && !untraced(d.attr)) stamps.add(d.tx);
  }
  return trace(stamps);
}

std::pair<QueryResult, int64_t> ReadTraceFuncs::traceQuery(const tendrildb::Q& q, const IndexQuery& query) {
  QueryResult result = q.queryIndex(query);
  const int64_t t = traceOf(query, result);
  return {std::move(result), t};
}

tendrildb::QueryResult ExpansionReadTracker::queryIndex(const IndexQuery& query) const {
  auto [result, t] = ReadTraceFuncs::traceQuery(*target_, query);
  traces_.add(t);
  return std::move(result);
}

tendrildb::Expansion ReadTraceFuncs::expandInstructionWithReadTracking(tendrildb::DbContext& context,
                                                                       const tendrildb::Mut& mut,
                                                                       const tendrildb::InstructionPtr& instruction) {
  fastutil::LongArrayList traces;
  traces.add(instruction->getSeed());
  const tendrildb::QPtr untracked = context.impl()->original();
  auto tracker = std::make_shared<const ExpansionReadTracker>(untracked, untracked, traces);
  auto previous = context.privateValue();
  context.set(tracker);
  tendrildb::Expansion expansion;
  try {
    expansion = mut.expand(context, instruction);
  } catch (...) {
    context.restore(std::move(previous));
    throw;
  }
  context.restore(std::move(previous));
  expansion.tx = trace(traces);
  return expansion;
}

}  // namespace quill::kernel::rebase
