// Selecting the datoms of 100,000 durable entities for a save, and applying a snapshot of as many.
#include "kernel/durable/storage_funcs.h"
#include "kernel/util/async/service_registry.h"
#include "kernel/tendrildb/change.h"

#include <benchmark/benchmark.h>

namespace {

using namespace quill::kernel;
using namespace tendrildb;

struct Item final : Entity {
  EID id;
  explicit Item(EID e) : id(e) {}
  EID eid() const override { return id; }
};

class ItemType final : public DurableEntityType {
 public:
  ItemType()
      : DurableEntityType("bench.Item", "bench", ReifyAs<Item>()) {}
  // Each member is a reference to the attribute its call returns, and the calls run in declaration
  // order while the type is built. Snapshot() spells the same idents out by hand (bench.Item/name
  // and so on), so renaming one here means renaming it there.
  const RequiredAttr<std::string>& name = requiredValue<std::string>("name", quill::util::serialization::StringSerializer());
  const ManyAttr<std::string>& tags = manyValues<std::string>("tags", quill::util::serialization::StringSerializer());
  const OptionalAttr<std::shared_ptr<const Item>>& parent = optionalRef<Item>("parent");
  static const ItemType& get() {
    static const auto* t = new ItemType();
    return *t;
  }
};

std::shared_ptr<const DB> Schema() {
  static const auto db = ChangeFuncs::change(DB::EMPTY(), 1, false, [](const ChangeScope& s) {
                           s.registerMixin(Durable());
                           s.register_(ItemType::get());
                         }).dbAfter;
  return db;
}

constexpr int kEntities = 100000;

const DurableSnapshot& Snapshot() {
  // Built by the first call and kept, so later calls return the same records.
  static const DurableSnapshot snapshot = [] {
    DurableSnapshot out;
    const Attr type = DurableSnapshotFuncs::typeKey();
    const Attr key{Durable().StorageKeyAttr.ident(), 4};
    // An entity gets five values, or six with a parent: type, storage key, name, two tags and the
    // parent. That makes 6 * 100000 - 1 = 599999 versioned values, all at tx 0.
    for (int i = 0; i < kEntities; ++i) {
      DurableEntity e{quill::util::UID::fromString("item" + std::to_string(i)), {}};
      e.attrs.put(type, One{VersionedValue{EntityTypeRef{"bench.Item"}, 0}});
      e.attrs.put(key, One{VersionedValue{Scalar(StorageKey("velmorad").toJson()), 0}});
      e.attrs.put(Attr{"bench.Item/name", 64}, One{VersionedValue{Scalar(nlohmann::json("name " + std::to_string(i))), 0}});
      e.attrs.put(Attr{"bench.Item/tags", 1}, Many{{VersionedValue{Scalar(nlohmann::json("a")), 0}, VersionedValue{Scalar(nlohmann::json("b")), 0}}});
      // The parent sits at half the index, so item5 points to item2 and item1 to item0. Item0 has
      // none, since 0 / 2 would make it its own parent.
      if (i > 0) e.attrs.put(Attr{"bench.Item/parent", 2}, One{VersionedValue{EntityRef{quill::util::UID::fromString("item" + std::to_string(i / 2))}, 0}});
      out.entities.push_back(std::move(e));
    }
    return out;
  }();
  return snapshot;
}

std::shared_ptr<const DB> Restored() {
  return ChangeFuncs::change(Schema(), 1, false, [](const ChangeScope& s) {
           StorageFuncs::applyDurableSnapshotWithPartitions(s.context(), Snapshot(), [](const quill::util::UID&) { return 1; });
         }).dbAfter;
}

void BM_ApplySnapshot(benchmark::State& state) {
  // Builds the records before the timed loop, so that their construction is not measured.
  Snapshot();
  for (auto _ : state) benchmark::DoNotOptimize(Restored());
  state.counters["entities"] = kEntities;
}
BENCHMARK(BM_ApplySnapshot)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SelectEntityDatoms(benchmark::State& state) {
  const auto db = Restored();
  const StorageKey key("velmorad");
  size_t n = 0;
  for (auto _ : state) n = StorageFuncs::selectEntityDatomsToStore(*db, key).size();
  state.counters["entities"] = static_cast<double>(n);
}
// A fixed count keeps the library from calling the function again with growing counts to find a
// suitable one; each such call would restore the whole database before its loop.
BENCHMARK(BM_SelectEntityDatoms)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  quill::util::ServiceRegistry::Register<quill::util::logging::KLoggerFactory>(std::make_shared<quill::util::logging::SilentLoggerFactory>());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
