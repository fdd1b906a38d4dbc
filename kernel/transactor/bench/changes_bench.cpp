// Changes that write through the kernel, from 1 and from 8 submitting tasks: one that creates an entity
// with five attributes, and one that updates an attribute of an entity the submitter made before.

#include "kernel/transactor/change_funcs.h"
#include "kernel/transactor/bench/silent_logs.h"
#include "kernel/tendrildb/bench/bench_item.h"

#include <benchmark/benchmark.h>

namespace {

using namespace quill::kernel;
using quill::kernel::bench::SilenceLogs;
using quill::runtime::Scope;
using quill::runtime::Task;
using tendrildb::bench::Item;
using tendrildb::bench::ItemType;
using tendrildb::ChangeScope;
using tendrildb::EntityBuilder;
using tendrildb::EntityPtr;

// Changes per submitter and round. RunRounds relies on it for the item count: with 8 submitters an
// iteration adds 8 * 200 = 1600 items, so a round that made another number of changes would skew
// the reported rate.
constexpr int kPerTask = 200;

// Runs `round(task)` on `tasks` concurrent submitters for every iteration, within one kernel whose
// first change registered the item type and made the parent every item refers to.
template <class Round>
void RunRounds(benchmark::State& state, Round round) {
  SilenceLogs();
  const int tasks = static_cast<int>(state.range(0));
  int64_t total = 0;
  quill::runtime::RunBlocking(
      [&]() -> Task<void> {
        auto run = TransactorFuncs::withTransactor(TransactorOptions{}, [&](Scope, TransactorPtr) -> Task<void> {
          const auto& t = ItemType::get();
          // Runs before the timed loop, so neither the registration nor the parent's creation is
          // measured. The type is registered first because the same change then creates an entity
          // of it.
          const EntityPtr root = co_await ChangeFuncs::change([&](const ChangeScope& s) {
            s.register_(t);
            return t.new_(s, [&](EntityBuilder::Target& b) {
              b.set(t.key, "root");
              b.set(t.title, "root");
            });
          });
          const auto parent = std::static_pointer_cast<const Item>(root);
          // Passed to each round for use in its keys, so that iterations sharing this kernel do
          // not repeat one: task 3 of round 2 gets keys starting with "2/3". It can restart at 1
          // on the next call, which has a kernel of its own.
          int64_t round_number = 0;
          for (auto _ : state) {
            ++round_number;
            co_await quill::runtime::CoroutineScope([&](Scope scope) -> Task<void> {
              for (int i = 0; i < tasks; ++i) {
                // The index is copied because the loop moves on while a launched task may still
                // run; the other captures refer to variables outside this loop.
                auto submit = [&, i]() -> Task<void> { co_await round(parent, round_number, i); };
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
  // The registrations use UseRealTime, so the rate is per second of wall-clock time, not of the
  // calling thread's CPU time.
  state.SetItemsProcessed(total);
}

void BM_KernelChangeCreatingOneEntityWithFiveAttributes(benchmark::State& state) {
  RunRounds(state, [](std::shared_ptr<const Item> parent, int64_t round, int task) -> Task<void> {
    const auto& t = ItemType::get();
    for (int j = 0; j < kPerTask; ++j) {
      const std::string key = std::to_string(round) + "/" + std::to_string(task) + "/" + std::to_string(j);
      co_await ChangeFuncs::change([&](const ChangeScope& s) {
        t.new_(s, [&](EntityBuilder::Target& b) {
          b.set(t.key, key);
          b.set(t.title, "title");
          // A submitter's 200 entities fall into 100 groups, two in each: j = 5 and j = 105 both
          // give "g5".
          b.set(t.group, std::optional<std::string>("g" + std::to_string(j % 100)));
          b.set(t.tags, {"a"});
          b.set(t.parent, std::optional<std::shared_ptr<const Item>>(parent));
        });
      });
    }
  });
}
BENCHMARK(BM_KernelChangeCreatingOneEntityWithFiveAttributes)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KernelChangeUpdatingOneAttribute(benchmark::State& state) {
  RunRounds(state, [](std::shared_ptr<const Item>, int64_t round, int task) -> Task<void> {
    const auto& t = ItemType::get();
    const std::string prefix = std::to_string(round) + "/" + std::to_string(task);
    // Each submitter updates an entity of its own, keyed by round and task such as "2/3", so
    // concurrent submitters do not write the same one.
    const EntityPtr item = co_await ChangeFuncs::change([&](const ChangeScope& s) {
      return t.new_(s, [&](EntityBuilder::Target& b) {
        b.set(t.key, prefix);
        b.set(t.title, "t");
      });
    });
    for (int j = 0; j < kPerTask; ++j) {
      // Differs on every pass, from "2/3/0" to "2/3/199", so each change sets a value other than
      // the one before.
      const std::string title = prefix + "/" + std::to_string(j);
      co_await ChangeFuncs::change([&](const ChangeScope& s) { s.set(*item, t.title, title); });
    }
  });
}
BENCHMARK(BM_KernelChangeUpdatingOneAttribute)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
