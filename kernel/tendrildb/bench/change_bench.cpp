// Changes per second: one that creates an entity with five attributes, and one that updates an
// attribute of an existing entity. Each change starts from the database the previous one made.

#include "kernel/tendrildb/bench/bench_item.h"

#include <benchmark/benchmark.h>

namespace {

using namespace tendrildb;
using tendrildb::bench::Item;
using tendrildb::bench::ItemType;

std::shared_ptr<const DB> Registered() {
  return ChangeFuncs::change(DB::EMPTY(), 1, false, [](const ChangeScope& s) { s.register_(ItemType::get()); }).dbAfter;
}

void BM_ChangeCreatingOneEntityWithFiveAttributes(benchmark::State& state) {
  const auto& t = ItemType::get();
  auto db = Registered();
  EntityPtr parent;
  db = ChangeFuncs::change(db, 1, false, [&](const ChangeScope& s) {
         parent = t.new_(s, [&](EntityBuilder::Target& b) {
           b.set(t.key, "root");
           b.set(t.title, "root");
         });
       }).dbAfter;
  const auto typedParent = std::dynamic_pointer_cast<const Item>(parent);
  int64_t n = 0;
  for (auto _ : state) {
    const std::string key = "k" + std::to_string(n++);
    db = ChangeFuncs::change(db, 1, false, [&](const ChangeScope& s) {
           t.new_(s, [&](EntityBuilder::Target& b) {
             b.set(t.key, key);
             b.set(t.title, "title");
             b.set(t.group, std::optional<std::string>("g" + std::to_string(n % 100)));
             b.set(t.tags, {"a"});
             b.set(t.parent, std::optional<std::shared_ptr<const Item>>(typedParent));
           });
         }).dbAfter;
  }
  state.SetItemsProcessed(state.iterations());
}
// A fixed count: the database grows with every iteration, so runs of different lengths would differ.
BENCHMARK(BM_ChangeCreatingOneEntityWithFiveAttributes)->Iterations(50000)->Repetitions(3);

void BM_ChangeUpdatingOneAttribute(benchmark::State& state) {
  const auto& t = ItemType::get();
  auto db = Registered();
  std::vector<EntityPtr> items;
  db = ChangeFuncs::change(db, 1, false, [&](const ChangeScope& s) {
         for (int i = 0; i < 10000; ++i) {
           items.push_back(t.new_(s, [&](EntityBuilder::Target& b) {
             b.set(t.key, "k" + std::to_string(i));
             b.set(t.title, "t");
           }));
         }
       }).dbAfter;
  int64_t n = 0;
  for (auto _ : state) {
    const auto& item = items[static_cast<size_t>(n % static_cast<int64_t>(items.size()))];
    const std::string title = "t" + std::to_string(n++);
    db = ChangeFuncs::change(db, 1, false, [&](const ChangeScope& s) { s.set(*item, t.title, title); }).dbAfter;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChangeUpdatingOneAttribute);

}  // namespace

BENCHMARK_MAIN();
