#pragma once
// flatMap with read tracking: for each outer match, a function that reads the database runs once under
// read tracking and yields one sub-match per element of its result; the reads are subscribed, and when
// a change touches them the function runs again and only the difference is emitted.

#include "kernel/rete/query.h"
#include "kernel/tendrildb/db_context.h"
#include "kernel/tendrildb/read_tracking.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quill::kernel::rete::impl {

// The function of an outer match: a set of values (no two equal).
using ElementFunction = std::function<std::vector<AnyValue>(const MatchPtr&)>;
using ElementFunctionPtr = std::shared_ptr<const ElementFunction>;

struct FlatMapFuncs {
  // `name` names the function in the determinism check's message.
  static ProducerPtr flatMap(const QueryScopePtr& scope, const ProducerPtr& outer, ElementFunctionPtr f, std::string name);

  // Runs body with every index query of the thread's context recorded; gives its result and the
  // patterns read. Does not nest.
  template <class F>
  static auto trackReads(F&& body) -> std::pair<decltype(body()), LongSetPtr> {
    auto patterns = std::make_shared<LongSet>(16, 0.75f);
    auto context = tendrildb::DbContext::threadBound();
    const auto previous = context->privateValue();
    context->set(tendrildb::ReadTrackingFuncs::withReadTrackingContext(context->impl(), Recorder(patterns)));
    struct Restore {
      tendrildb::DbContext& context;
      const tendrildb::DbContext::Slot& slot;
      ~Restore() { context.restore(slot); }
    } restore{*context, previous};
    auto result = body();
    return {std::move(result), std::move(patterns)};
  }

  // Valid when f of the match, now, holds the value; Inconclusive otherwise.
  static ValidationResultEnum validateFlatMapResult(const AnyValue& value, const ElementFunction& f, const MatchPtr& match);

 private:
  static std::shared_ptr<tendrildb::ReadTrackingContext> Recorder(const std::shared_ptr<LongSet>& patterns);
};

}  // namespace quill::kernel::rete::impl
