// Changes per second through the kernel, from 1 and from 8 submitting tasks.

#include "kernel/transactor/change_funcs.h"
#include "kernel/util/async/service_registry.h"

#include <benchmark/benchmark.h>

namespace {

using namespace quill::kernel;
using quill::runtime::Scope;
using quill::runtime::Task;

void BM_Changes(benchmark::State& state) {
  static const bool installed = [] {
    quill::util::ServiceRegistry::Register<quill::util::logging::KLoggerFactory>(std::make_shared<quill::util::logging::SilentLoggerFactory>());
    return true;
  }();
  (void)installed;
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

}  // namespace

BENCHMARK_MAIN();
