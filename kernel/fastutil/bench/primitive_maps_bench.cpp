// Insert and look-up of 1,000,000 int and long keys: the primitive maps and sets against
// std::unordered_map / std::unordered_set, in one run.

#include "kernel/fastutil/open_hash_map.h"
#include "kernel/fastutil/open_hash_set.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using namespace quill::fastutil;

// The key builders deliver exactly this many keys, and the item counts reported by the benchmarks
// rely on it.
constexpr int kCount = 1'000'000;

// Distinct non-zero keys in random order; `dense` gives 1..n shuffled (like entity ids).
template <class K>
const std::vector<K>& Keys(bool dense) {
  // Built once per key type and then shared, so each benchmark of that type works on the same
  // keys; the fixed seeds repeat them from run to run.
  static const std::vector<K> sparseKeys = [] {
    std::mt19937_64 rng(42);
    std::unordered_set<K> seen;
    std::vector<K> out;
    while (static_cast<int>(out.size()) < kCount) {
      const K k = static_cast<K>(rng());
      // Narrowing a 64-bit draw to 32 bits can produce repeats, which the set rejects; the loop
      // counts accepted keys, so a rejected draw is simply replaced. Zero is skipped because the
      // primitive map stores that key outside its table, on a path of its own.
      if (k != 0 && seen.insert(k).second) out.push_back(k);
    }
    return out;
  }();
  static const std::vector<K> denseKeys = [] {
    std::vector<K> out(kCount);
    for (int i = 0; i < kCount; ++i) out[i] = static_cast<K>(i + 1);
    std::shuffle(out.begin(), out.end(), std::mt19937_64(7));
    return out;
  }();
  return dense ? denseKeys : sparseKeys;
}

// The same keys in another order: looking up in insertion order would favour node-based tables, whose
// nodes then sit in memory in exactly the order they are visited.
template <class K>
const std::vector<K>& LookupOrder(bool dense) {
  static const std::vector<K> sparse = [] {
    // Shuffles a copy, leaving the insertion order intact. The result holds the same keys, so a
    // look-up in a container filled from Keys always hits.
    std::vector<K> out = Keys<K>(false);
    std::shuffle(out.begin(), out.end(), std::mt19937_64(99));
    return out;
  }();
  static const std::vector<K> denseOrder = [] {
    std::vector<K> out = Keys<K>(true);
    std::shuffle(out.begin(), out.end(), std::mt19937_64(99));
    return out;
  }();
  return dense ? denseOrder : sparse;
}

// The map is made and destroyed inside the timed loop, starting at its default size, so the time
// covers its growth and release as well as the insertions.
template <class K>
void PrimitiveMapInsert(benchmark::State& state) {
  const auto& keys = Keys<K>(state.range(0));
  for (auto _ : state) {
    OpenHashMap<K, int64_t> map;
    for (K k : keys) map.put(k, k);
    // Using the size keeps the compiler from discarding the insertions as dead work.
    benchmark::DoNotOptimize(map.size());
  }
  // Lets the library report keys per second: three iterations count as 3,000,000 items.
  state.SetItemsProcessed(state.iterations() * kCount);
}

// Mirrors PrimitiveMapInsert, also without reserving room. Because the keys are distinct, put and
// emplace both add an entry on each call, and the two do the same work.
template <class K>
void StdMapInsert(benchmark::State& state) {
  const auto& keys = Keys<K>(state.range(0));
  for (auto _ : state) {
    std::unordered_map<K, int64_t> map;
    for (K k : keys) map.emplace(k, k);
    benchmark::DoNotOptimize(map.size());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

// Fills the map before the timed loop, so insertion stays out of the measurement.
template <class K>
void PrimitiveMapLookup(benchmark::State& state) {
  const auto& keys = Keys<K>(state.range(0));
  OpenHashMap<K, int64_t> map;
  for (K k : keys) map.put(k, k);
  for (auto _ : state) {
    int64_t sum = 0;
    // The pointer is dereferenced without a null check because every key looked up was put above.
    for (K k : LookupOrder<K>(state.range(0))) sum += *map.get(k);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

template <class K>
void StdMapLookup(benchmark::State& state) {
  const auto& keys = Keys<K>(state.range(0));
  std::unordered_map<K, int64_t> map;
  for (K k : keys) map.emplace(k, k);
  for (auto _ : state) {
    int64_t sum = 0;
    // Needs no test against end() for the same reason: each key is present.
    for (K k : LookupOrder<K>(state.range(0))) sum += map.find(k)->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

// Like the map insertion but with keys alone, again growing a new container from its default size
// in each iteration.
template <class K>
void PrimitiveSetInsert(benchmark::State& state) {
  const auto& keys = Keys<K>(state.range(0));
  for (auto _ : state) {
    OpenHashSet<K> set;
    for (K k : keys) set.add(k);
    benchmark::DoNotOptimize(set.size());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

template <class K>
void StdSetInsert(benchmark::State& state) {
  const auto& keys = Keys<K>(state.range(0));
  for (auto _ : state) {
    std::unordered_set<K> set;
    for (K k : keys) set.insert(k);
    benchmark::DoNotOptimize(set.size());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

// Measures hits only, since the set holds each key asked for.
template <class K>
void PrimitiveSetLookup(benchmark::State& state) {
  const auto& keys = Keys<K>(state.range(0));
  OpenHashSet<K> set;
  for (K k : keys) set.add(k);
  for (auto _ : state) {
    int64_t found = 0;
    // Each hit adds 1, so found ends every iteration at 1,000,000.
    for (K k : LookupOrder<K>(state.range(0))) found += set.contains(k);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

template <class K>
void StdSetLookup(benchmark::State& state) {
  const auto& keys = Keys<K>(state.range(0));
  std::unordered_set<K> set;
  for (K k : keys) set.insert(k);
  for (auto _ : state) {
    int64_t found = 0;
    // count gives 0 or 1 in a set without duplicates, so the total matches that of the primitive
    // set.
    for (K k : LookupOrder<K>(state.range(0))) found += set.count(k);
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

// Argument: 0 = random sparse keys, 1 = dense shuffled 1..n.
#define QUILL_BENCH_PAIR(primitive, standard, K)                                             \
  BENCHMARK_TEMPLATE(primitive, K)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1); \
  BENCHMARK_TEMPLATE(standard, K)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1);

// Each line registers four runs: the primitive container with sparse and dense keys, then the
// standard one with both. The templates are named without quotes or arguments, as the macro passes
// the key type separately.
QUILL_BENCH_PAIR(PrimitiveMapInsert, StdMapInsert, int32_t)
QUILL_BENCH_PAIR(PrimitiveMapInsert, StdMapInsert, int64_t)
QUILL_BENCH_PAIR(PrimitiveMapLookup, StdMapLookup, int32_t)
QUILL_BENCH_PAIR(PrimitiveMapLookup, StdMapLookup, int64_t)
QUILL_BENCH_PAIR(PrimitiveSetInsert, StdSetInsert, int32_t)
QUILL_BENCH_PAIR(PrimitiveSetInsert, StdSetInsert, int64_t)
QUILL_BENCH_PAIR(PrimitiveSetLookup, StdSetLookup, int32_t)
QUILL_BENCH_PAIR(PrimitiveSetLookup, StdSetLookup, int64_t)

}  // namespace

// Defines main, so it must stand outside the unnamed namespace.
BENCHMARK_MAIN();
