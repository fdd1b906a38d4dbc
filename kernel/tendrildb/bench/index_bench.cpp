// Adds and look-ups on an index of 1,000,000 datoms: 250,000 entities of partition 1, each with a
// plain value, an indexed value, a unique value and a reference.

#include "kernel/base/editor.h"
#include "kernel/tendrildb/impl/index.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using namespace tendrildb;
using impl::Index;
using quill::util::Editor;

// Nothing is registered here: each attribute is just an id paired with its schema flags. The four
// ids must stay distinct, or the datoms of two attributes would mix.
const Attribute kPlain = Attribute::Make(900001, Schema(0));
const Attribute kIndexed = Attribute::Make(900002, Schema(Schema::kIndexed));
const Attribute kUnique = Attribute::Make(900003, Schema(Schema::kUnique));
const Attribute kRef = Attribute::Make(900004, Schema(Schema::kRef));
constexpr int32_t kEntities = 250000;

// The ids within partition 1 run from 1 to 250,000, because i starts at 0.
EID Entity(int32_t i) { return MakeEid(1, i + 1); }
// 42 becomes "u42". Build and the look-up keys both go through this function, so a new key format
// stays the same on both sides.
Value UniqueKey(uint32_t i) {
  std::string key = std::to_string(i);
  key.insert(key.begin(), 'u');
  return Value(std::move(key));
}
// Both add and addAll take a datom callback. This one does nothing, so the timings contain no work
// on reported datoms.
const auto kIgnore = [](const Datom&) {};

// add returns the index to continue with, so every result is assigned back. One editor covers all
// the additions, and all of them carry transaction 1.
Index Build(int32_t entities) {
  const Editor editor;
  Index index = Index::Empty();
  for (int32_t i = 0; i < entities; ++i) {
    const EID e = Entity(i);
    index = index.add(editor, e, kPlain, Value(i), 1, kIgnore);
    // Entities 7, 1007, 2007 and so on share the value 7.
    index = index.add(editor, e, kIndexed, Value(i % 1000), 1, kIgnore);
    index = index.add(editor, e, kUnique, UniqueKey(static_cast<uint32_t>(i)), 1, kIgnore);
    // The references form a ring: each entity points to the next, and the last one (i = 249,999)
    // wraps to entity 0. Each entity is therefore the target of exactly one reference.
    index = index.add(editor, e, kRef, Value(Entity((i + 1) % entities)), 1, kIgnore);
  }
  return index;
}

// Built on the first call and shared afterwards. Callers fetch it before their timed loop, so the
// build is not part of their result.
const Index& Million() {
  static const Index index = Build(kEntities);
  return index;
}

void BM_BuildMillionInOneChange(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Build(kEntities));
  // Counts datoms, not builds: 3 iterations of 250,000 entities with 4 datoms each give 3,000,000
  // items.
  state.SetItemsProcessed(state.iterations() * kEntities * 4);
}
BENCHMARK(BM_BuildMillionInOneChange)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same million datoms as one bulk addition (how a restored snapshot is applied).
void BM_BuildMillionInOneBulkAddition(benchmark::State& state) {
  // The assertions point into this vector. It has to be filled completely before the first address
  // is taken, since growing it could move the values, and it must outlive the timed loop.
  std::vector<Value> values;
  values.reserve(static_cast<size_t>(kEntities) * 4);
  std::vector<impl::Assertion> assertions;
  assertions.reserve(static_cast<size_t>(kEntities) * 4);
  for (int32_t i = 0; i < kEntities; ++i) {
    values.emplace_back(i);
    values.emplace_back(i % 1000);
    values.emplace_back(UniqueKey(static_cast<uint32_t>(i)));
    values.emplace_back(Entity((i + 1) % kEntities));
  }
  for (int32_t i = 0; i < kEntities; ++i) {
    const EID e = Entity(i);
    // Entity i owns four consecutive slots in the order they were pushed above: entity 2 uses
    // slots 8 to 11.
    const size_t at = static_cast<size_t>(i) * 4;
    assertions.push_back({e, kPlain, &values[at], 1});
    assertions.push_back({e, kIndexed, &values[at + 1], 1});
    assertions.push_back({e, kUnique, &values[at + 2], 1});
    assertions.push_back({e, kRef, &values[at + 3], 1});
  }
  for (auto _ : state) {
    const Editor editor;
    auto index = Index::Empty().addAll(editor, assertions, kIgnore);
    benchmark::DoNotOptimize(index);
    // Freeing the finished index is kept out of the measured time.
    state.PauseTiming();
    index.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kEntities * 4);
}
BENCHMARK(BM_BuildMillionInOneBulkAddition)->Unit(benchmark::kMillisecond)->Iterations(3);

// Changes of 100 assertions each on top of the full index, every change under a new editor.
void BM_ChangeOf100AddsOnMillion(benchmark::State& state) {
  // Changes accumulate in this local index, so each iteration starts from what the previous one
  // left.
  Index index = Million();
  std::mt19937 rng(1);
  TX tx = 2;
  for (auto _ : state) {
    const Editor editor;
    for (int i = 0; i < 100; ++i) {
      const EID e = Entity(static_cast<int32_t>(rng() % kEntities));
      // tx is incremented first, so the first addition uses 3, above the 1 that Build used, and no
      // two additions share a number.
      index = index.add(editor, e, kIndexed, Value(static_cast<int32_t>(rng() % 1000)), ++tx, kIgnore);
    }
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ChangeOf100AddsOnMillion);

void BM_GetOne(benchmark::State& state) {
  const Index& index = Million();
  // A fixed seed repeats the same sequence of entities in every run.
  std::mt19937 rng(2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        index.queryIndex(query::GetOne{Entity(static_cast<int32_t>(rng() % kEntities)), kPlain, false}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetOne);

void BM_Contains(benchmark::State& state) {
  const Index& index = Million();
  std::mt19937 rng(3);
  for (auto _ : state) {
    const auto i = static_cast<int32_t>(rng() % kEntities);
    // Build stored i as the plain value of entity i, so every query is a hit.
    benchmark::DoNotOptimize(index.queryIndex(query::Contains{Entity(i), kPlain, Value(i)}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Contains);

void BM_LookupUnique(benchmark::State& state) {
  const Index& index = Million();
  std::mt19937 rng(4);
  std::vector<Value> keys;
  // Keys are made before timing starts, so string building is not measured. The numbers stay below
  // kEntities, so every key exists.
  for (int i = 0; i < 4096; ++i) keys.push_back(UniqueKey(rng() % kEntities));
  size_t k = 0;
  // The mask works as a modulo because 4096 is a power of two: k = 4096 wraps to slot 0.
  for (auto _ : state) benchmark::DoNotOptimize(index.queryIndex(query::LookupUnique{kUnique, keys[k++ & 4095]}));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupUnique);

// 250 entities hold each indexed value.
void BM_LookupManyIndexed(benchmark::State& state) {
  const Index& index = Million();
  std::mt19937 rng(5);
  for (auto _ : state) {
    benchmark::DoNotOptimize(index.queryIndex(query::LookupMany{kIndexed, Value(static_cast<int32_t>(rng() % 1000))}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupManyIndexed);

void BM_RefsTo(benchmark::State& state) {
  const Index& index = Million();
  std::mt19937 rng(6);
  for (auto _ : state) {
    benchmark::DoNotOptimize(index.queryIndex(query::RefsTo{Entity(static_cast<int32_t>(rng() % kEntities))}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RefsTo);

}  // namespace

BENCHMARK_MAIN();
