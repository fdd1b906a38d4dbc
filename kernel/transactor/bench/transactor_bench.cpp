// Changes per second through the kernel, from 1 and from 8 submitting tasks; and a soak of 1,000,000
// changes that reports the resident memory and the heap in use after a warm-up and at the end (both must
// stay flat).

#include "kernel/transactor/change_funcs.h"
#include "kernel/transactor/bench/silent_logs.h"

#include <benchmark/benchmark.h>

#if defined(VELMORA_MIMALLOC)
#include <mimalloc.h>
#else
#include <malloc.h>
#endif
#include <unistd.h>

#include <fstream>

namespace {

using namespace quill::kernel;
using quill::kernel::bench::SilenceLogs;
using quill::runtime::Scope;
using quill::runtime::Task;

// The second field of statm is the resident set in pages, so it is scaled by the page size: 25,600
// pages of 4,096 bytes give 100 MiB. If the file cannot be read, the result is 0.
double ResidentMiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Bytes the allocator holds for the program: mimalloc's committed memory, or glibc's blocks in use over
// all arenas.
double HeapInUseMiB() {
#if defined(VELMORA_MIMALLOC)
  size_t committed = 0;
  // The sixth result is the memory committed now; the null arguments are results not asked for.
  mi_process_info(nullptr, nullptr, nullptr, nullptr, nullptr, &committed, nullptr, nullptr);
  return static_cast<double>(committed) / (1024.0 * 1024.0);
#else
  const struct mallinfo2 info = mallinfo2();
  // glibc counts blocks it mapped separately in hblkhd and not in uordblks, so large allocations
  // would go missing without the sum.
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
#endif
}

// The submitted blocks are empty, so this measures the submission itself: the hand-over, the
// kernel's own work and the wait for the caller's view.
void BM_Changes(benchmark::State& state) {
  SilenceLogs();
  const int tasks = static_cast<int>(state.range(0));
  constexpr int kPerTask = 200;
  int64_t total = 0;
  quill::runtime::RunBlocking(
      [&]() -> Task<void> {
        const TransactorOptions options;
        auto run = TransactorFuncs::withTransactor(options, [&](Scope, TransactorPtr) -> Task<void> {
          for (auto _ : state) {
            co_await quill::runtime::CoroutineScope([&](Scope scope) -> Task<void> {
              for (int i = 0; i < tasks; ++i) {
                auto submit = [&]() -> Task<void> {
                  for (int j = 0; j < kPerTask; ++j) co_await ChangeFuncs::change([](const tendrildb::ChangeScope&) {});
                };
                scope.Launch(submit);
              }
              co_return;
            });
            total += int64_t{tasks} * kPerTask;
          }
        });
        co_await std::move(run);
      },
      quill::runtime::Context(quill::runtime::dispatchers::Default()));
  state.SetItemsProcessed(total);
}
BENCHMARK(BM_Changes)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SoakOneMillionChanges(benchmark::State& state) {
  SilenceLogs();
  constexpr int kWarmUp = 20000;
  constexpr int kChanges = 1000000;
  double start = 0, end = 0, heap_start = 0, heap_end = 0;
  quill::runtime::RunBlocking(
      [&]() -> Task<void> {
        const TransactorOptions options;
        auto run = TransactorFuncs::withTransactor(options, [&](Scope, TransactorPtr) -> Task<void> {
          for (auto _ : state) {
            // Gives pools, caches and the heap time to grow before the first sample, so that
            // start-up growth is not taken for growth during the soak.
            for (int i = 0; i < kWarmUp; ++i) co_await ChangeFuncs::change([](const tendrildb::ChangeScope&) {});
            start = ResidentMiB();
            heap_start = HeapInUseMiB();
            // Each change is awaited before the next is submitted, so this loop builds up no queue
            // of waiting changes that would distort the second sample.
            for (int i = 0; i < kChanges; ++i) co_await ChangeFuncs::change([](const tendrildb::ChangeScope&) {});
            end = ResidentMiB();
            heap_end = HeapInUseMiB();
          }
        });
        co_await std::move(run);
      },
      quill::runtime::Context(quill::runtime::dispatchers::Default()));
  state.SetItemsProcessed(kChanges);
  // Nothing here fails when memory grows; growth shows only as end counters above the start ones.
  state.counters["rss_start_MiB"] = start;
  state.counters["rss_end_MiB"] = end;
  state.counters["heap_start_MiB"] = heap_start;
  state.counters["heap_end_MiB"] = heap_end;
}
// Fixed at one iteration because each pass overwrites the samples and the item count covers a
// single soak.
BENCHMARK(BM_SoakOneMillionChanges)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
