// The radix trie: 1,000,000 puts under one editor (one change), purely persistent puts, and look-ups,
// beside std::map in the same run.

#include "kernel/radixTrie/radix_trie.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace {

using namespace quill::radixTrie;

constexpr int kCount = 1'000'000;

// Built once, on the first call, and shared by all the benchmarks, so trie and map take the same
// keys in the same order.
const std::vector<int32_t>& Keys() {
  static const std::vector<int32_t> keys = [] {
    std::vector<int32_t> out(kCount);
    for (int i = 0; i < kCount; ++i) out[i] = i + 1;  // dense, like entity ids
    // The fixed seed gives the same shuffle on each run with the same standard library, which
    // keeps timings comparable.
    std::shuffle(out.begin(), out.end(), std::mt19937(5));
    return out;
  }();
  return keys;
}

// The first put copies the shared empty root; later puts change nodes stamped with this editor in
// place. The editor ends here, so the returned trie is no longer edited.
RadixTrieLong Build() {
  quill::util::Editor editor;
  RadixTrieLong t = RadixTrieNode<int64_t>::EMPTY();
  // V is given explicitly: deduced, it would be int64_t from the trie but int32_t from `k`.
  for (int32_t k : Keys()) t = RadixTrieFuncs::put<int64_t>(t, &editor, k, k);
  return t;
}

void TriePutUnderOneEditor(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Build());
  state.SetItemsProcessed(state.iterations() * kCount);
}

void TriePutPersistent(benchmark::State& state) {
  for (auto _ : state) {
    RadixTrieLong t = RadixTrieNode<int64_t>::EMPTY();
    // With a null editor each put runs under a fresh one, so it copies the nodes on the key's
    // path.
    for (int32_t k : Keys()) t = RadixTrieFuncs::put<int64_t>(t, nullptr, k, k);
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void StdMapInsert(benchmark::State& state) {
  for (auto _ : state) {
    std::map<int32_t, int64_t> m;
    for (int32_t k : Keys()) m.emplace(k, k);
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void TrieLookup(benchmark::State& state) {
  const RadixTrieLong t = Build();
  for (auto _ : state) {
    // Needs 64 bits: the values 1 to 1,000,000 add up to 500,000,500,000.
    int64_t sum = 0;
    // Dereferenced unchecked because Build stored every one of these keys; an absent key would
    // give nullptr.
    for (int32_t k : Keys()) sum += *RadixTrieFuncs::get(t, k);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void StdMapLookup(benchmark::State& state) {
  std::map<int32_t, int64_t> m;
  for (int32_t k : Keys()) m.emplace(k, k);
  for (auto _ : state) {
    int64_t sum = 0;
    for (int32_t k : Keys()) sum += m.find(k)->second;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

BENCHMARK(TriePutUnderOneEditor)->Unit(benchmark::kMillisecond);
BENCHMARK(TriePutPersistent)->Unit(benchmark::kMillisecond);
BENCHMARK(StdMapInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(TrieLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(StdMapLookup)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
