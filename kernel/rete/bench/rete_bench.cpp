// Propagating a change through 10,000 live observers of `each`: a hand-made change that asserts (and
// then one that retracts) the type datoms of 1 or of 1,000 entities, so each observer gains (loses)
// that many matches.

#include "kernel/rete/impl/network.h"
#include "kernel/rete/queries.h"
#include "kernel/util/async/logging.h"
#include "kernel/util/async/service_registry.h"
#include "kernel/tendrildb/builtin.h"
#include "kernel/tendrildb/tests/test_schema.h"

#include <benchmark/benchmark.h>

namespace {

using namespace quill::kernel::rete;
using tendrildb::Change;
using tendrildb::Datom;
using tendrildb::testing::PersonType;

constexpr int kObservers = 10000;

// Ignores the matches handed to start and counts only tokens that arrive later, asserted and
// retracted alike, so the total depends on the propagated changes alone.
struct Counting final : QueryObserver {
  OnTokensPtr start(const QueryScopePtr&, const std::vector<MatchPtr>&) override {
    return OnTokens::of([this](const TokenSet& tokens) { received += tokens.asserted().size() + tokens.retracted().size(); });
  }
  size_t received = 0;
};

// The change that creates `n` people, and two hand-made changes over the same databases whose
// novelty is only their type datoms: asserted, then retracted.
std::pair<Change, Change> TypeChanges(const std::shared_ptr<const tendrildb::DB>& base, int n) {
  const Change created = tendrildb::testing::RunChange(base, [n](const tendrildb::ChangeScope& s) {
    for (int i = 0; i < n; ++i) {
      PersonType::get().new_(s, [i](tendrildb::EntityBuilder::Target& t) { t.set(PersonType::get().name, "p" + std::to_string(i)); });
    }
  });
  std::vector<Datom> asserted, retracted;
  created.novelty->forEachAssertion([&](const Datom& d) {
    // Creating a person also sets a name; keeping only the type datoms leaves one datom per
    // person, so n = 1000 gives 1000 assertions.
    if (d.attr == tendrildb::builtin::EntityTypeAttr()) {
      asserted.push_back(d);
      // The same datom with its last field false, which turns the assertion into a retraction.
      retracted.push_back(Datom{d.eid, d.attr, d.value, d.tx, false});
    }
  });
  // The second change swaps the two databases, so propagating both in turn brings the network back
  // to base and the next iteration starts where the first did.
  return {Change{base, created.dbAfter, tendrildb::NoveltyFuncs::toNovelty(asserted), {}},
          Change{created.dbAfter, base, tendrildb::NoveltyFuncs::toNovelty(retracted), {}}};
}

void Propagate(impl::ReteNetworkImpl& network, const Change& change) {
  // Stays bound until the function returns, so the whole propagation runs with the change's
  // dbAfter as the current context.
  tendrildb::ScopedDbContext bound(std::make_shared<tendrildb::DbContext>(change.dbAfter));
  network.propagateChange(change);
}

void BM_EachObservers(benchmark::State& state) {
  // The library calls this function for several argument pairs; the static initializer registers
  // the silent logger factory on the first call only.
  static const bool installed = [] {
    quill::util::ServiceRegistry::Register<quill::util::logging::KLoggerFactory>(
        std::make_shared<quill::util::logging::SilentLoggerFactory>());
    return true;
  }();
  (void)installed;
  const int datoms = static_cast<int>(state.range(0));
  const bool assertion = state.range(1) == 1;
  const auto base = tendrildb::testing::SchemaDb();
  const auto [assert, retract] = TypeChanges(base, datoms);
  // The network starts from base, which is also the database before the first propagated change.
  ReteStateVar lastKnownDb(ReteState::OfDb(base));
  impl::ReteNetworkImpl network(lastKnownDb, false, false);
  std::vector<std::shared_ptr<Counting>> observers;
  for (int i = 0; i < kObservers; ++i) {
    observers.push_back(std::make_shared<Counting>());
    network.observeQuery(QueriesFuncs::each(PersonType::get()).impl, nullptr, {}, observers.back());
  }
  for (auto _ : state) {
    // Both changes run in each iteration whichever is measured; the other one runs with the timer
    // paused, because it is needed only to restore the state.
    if (assertion) {
      Propagate(network, assert);
      state.PauseTiming();
      Propagate(network, retract);
      state.ResumeTiming();
    } else {
      state.PauseTiming();
      Propagate(network, assert);
      state.ResumeTiming();
      Propagate(network, retract);
    }
  }
  size_t received = 0;
  for (const auto& o : observers) received += o->received;
  // Each observer gets every datom twice per iteration, once asserted and once retracted: 1 datom
  // and 1 iteration make 2 * 10000 * 1 * 1 = 20000 tokens. The cast on the first factor keeps the
  // product out of int, which 1000 datoms would overflow after 108 iterations.
  if (received != static_cast<size_t>(2) * kObservers * datoms * state.iterations()) state.SkipWithError("tokens went missing");
  // Leaves out the factor 2 of the check above, since only one of the two propagations is timed.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kObservers * datoms);
  state.counters["datoms"] = datoms;
  state.counters["observers"] = kObservers;
}
BENCHMARK(BM_EachObservers)
    ->ArgNames({"datoms", "assert"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({1000, 1})
    ->Args({1000, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
