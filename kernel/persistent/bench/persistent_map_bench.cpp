// The persistent hash map against a copy-on-write std::map (every new version copies the whole map),
// in one run: building, look-up, one retained version per write, and one version per batch of writes.

#include "kernel/persistent/persistent_hash_map.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

using quill::util::PersistentHashMap;
using Map = PersistentHashMap<int64_t, int64_t>;
using CowMap = std::shared_ptr<const std::map<int64_t, int64_t>>;

constexpr int kCount = 1'000'000;

// The fixed seed gives both map kinds the same keys in the same order, so their timings compare
// like with like. The list is made on the first call and then shared.
const std::vector<int64_t>& Keys() {
  static const std::vector<int64_t> keys = [] {
    std::mt19937_64 rng(3);
    std::vector<int64_t> out(kCount);
    // The shift clears the top bit, so the cast to int64_t gives no negative key.
    for (auto& k : out) k = static_cast<int64_t>(rng() >> 1);
    return out;
  }();
  return keys;
}

// Made on the first call and shared by the look-up and write benchmarks, which ask for it before
// their timed loop, so building it is not measured there.
const Map& Built() {
  static const Map map = [] {
    auto b = Map().builder();
    for (int64_t k : Keys()) b.put(k, k);
    return b.build();
  }();
  return map;
}

const CowMap& BuiltCow() {
  static const CowMap map = [] {
    auto m = std::make_shared<std::map<int64_t, int64_t>>();
    for (int64_t k : Keys()) m->emplace(k, k);
    return CowMap(m);
  }();
  return map;
}

void PersistentBuild(benchmark::State& state) {
  for (auto _ : state) {
    auto b = Map().builder();
    // One builder takes all the puts and build() runs once, so this measures a bulk load, not a
    // version per key.
    for (int64_t k : Keys()) b.put(k, k);
    benchmark::DoNotOptimize(b.build().size());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void CowMapBuild(benchmark::State& state) {
  for (auto _ : state) {
    auto m = std::make_shared<std::map<int64_t, int64_t>>();
    for (int64_t k : Keys()) m->emplace(k, k);
    benchmark::DoNotOptimize(m->size());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void PersistentLookup(benchmark::State& state) {
  const Map& map = Built();
  for (auto _ : state) {
    int64_t sum = 0;
    // Built() inserted each of these keys, so get() finds a value and the result is dereferenced
    // without a check.
    for (int64_t k : Keys()) sum += *map.get(k);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void CowMapLookup(benchmark::State& state) {
  const CowMap& map = BuiltCow();
  for (auto _ : state) {
    int64_t sum = 0;
    for (int64_t k : Keys()) sum += map->find(k)->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

// One write that keeps the old version, on a map of 1,000,000 entries.
void PersistentVersionedWrite(benchmark::State& state) {
  // Writes replace only this local map; Built() keeps its entries for the other benchmarks.
  Map current = Built();
  int64_t i = 0;
  for (auto _ : state) {
    const int64_t k = Keys()[i++ % kCount];
    // The key is already present, so the put replaces a value and the size stays the same. As i
    // was just incremented, the first write stores 1 under Keys()[0].
    current = current.put(k, i);
    benchmark::DoNotOptimize(current.size());
  }
  state.SetItemsProcessed(state.iterations());
}

void CowMapVersionedWrite(benchmark::State& state) {
  CowMap current = BuiltCow();
  int64_t i = 0;
  for (auto _ : state) {
    // The whole map is copied for a single write, since the current version must stay unchanged.
    auto next = std::make_shared<std::map<int64_t, int64_t>>(*current);
    const int64_t k = Keys()[i++ % kCount];
    (*next)[k] = i;
    current = next;
    benchmark::DoNotOptimize(current->size());
  }
  state.SetItemsProcessed(state.iterations());
}

// A batch of 1,000 writes giving one new version (a change of many datoms).
void PersistentBatchWrite(benchmark::State& state) {
  Map current = Built();
  int64_t i = 0;
  for (auto _ : state) {
    auto b = current.builder();
    // i runs on across batches while j restarts: the first batch writes keys 0 to 999, the next
    // 1000 to 1999, wrapping to key 0 after 1,000 batches.
    for (int j = 0; j < 1000; ++j, ++i) b.put(Keys()[i % kCount], i);
    current = b.build();
  }
  // Counting writes rather than batches keeps the item rate comparable with the single-write
  // benchmarks.
  state.SetItemsProcessed(state.iterations() * 1000);
}

void CowMapBatchWrite(benchmark::State& state) {
  CowMap current = BuiltCow();
  int64_t i = 0;
  for (auto _ : state) {
    // One full copy serves all 1,000 writes of the batch, which then edit it in place before it
    // becomes current.
    auto next = std::make_shared<std::map<int64_t, int64_t>>(*current);
    for (int j = 0; j < 1000; ++j, ++i) (*next)[Keys()[i % kCount]] = i;
    current = next;
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

BENCHMARK(PersistentBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(CowMapBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(PersistentLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(CowMapLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(PersistentVersionedWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(CowMapVersionedWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(PersistentBatchWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(CowMapBatchWrite)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
