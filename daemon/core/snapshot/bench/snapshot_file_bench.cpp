// Saving 100,000 durable entities to the snapshot file and restoring them from it.
#include "applib/logger/daemon_tendril_logger.h"
#include "daemon/core/snapshot/snapshot_storage.h"
#include "kernel/base/whole_file.h"
#include "kernel/runtime/bench/counting_new.h"
#include "tendrildb/change.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include <sys/resource.h>

namespace {

using namespace app::daemon::tendril;
using namespace tendrildb;
using quill::kernel::Durable;
using quill::runtime::bench::AllocationsSoFar;

struct Item final : Entity {
  EID id;
  explicit Item(EID e) : id(e) {}
  EID eid() const override { return id; }
};

class ItemType final : public quill::kernel::DurableEntityType {
 public:
  ItemType() : DurableEntityType("bench.Item", "bench", tendrildb::ReifyAs<Item>()) {}
  const RequiredAttr<std::string>& name =
      requiredValue<std::string>("name", quill::util::serialization::StringSerializer());
  const ManyAttr<std::string>& tags =
      manyValues<std::string>("tags", quill::util::serialization::StringSerializer());
  const OptionalAttr<std::shared_ptr<const Item>>& parent = optionalRef<Item>("parent");
  static const ItemType& get() {
    static const auto* t = new ItemType();
    return *t;
  }
};

constexpr int kEntities = 100000;

std::shared_ptr<const DB> Schema() {
  static const auto db = ChangeFuncs::change(DB::EMPTY(), 1, false, [](const ChangeScope& s) {
                           s.registerMixin(Durable());
                           s.register_(ItemType::get());
                         }).dbAfter;
  return db;
}

// 100,000 items: a name, two tags, and a parent reference for all but the first.
std::shared_ptr<const DB> Filled() {
  static const auto db =
      ChangeFuncs::change(Schema(), 1, false, [](const ChangeScope& s) {
        const auto& t = ItemType::get();
        const auto key = quill::kernel::StorageKey::of("velmorad");
        std::vector<EntityPtr> items;
        items.reserve(kEntities);
        for (int i = 0; i < kEntities; ++i) {
          items.push_back(t.new_(s, [&](EntityBuilder::Target& b) {
            b.set(t.name, "name " + std::to_string(i));
            b.set(t.tags, {"a", "b"});
            if (i > 0)
              b.set(t.parent, std::optional<std::shared_ptr<const Item>>(
                                  std::static_pointer_cast<const Item>(items[i / 2])));
            b.set(Durable().StorageKeyAttr, std::optional<quill::kernel::StorageKeyPtr>(key));
          }));
        }
      }).dbAfter;
  return db;
}

std::filesystem::path Path() {
  static const auto p = std::filesystem::temp_directory_path() /
                        ("snapshot-bench-" + std::to_string(::getpid())) / "tendril" / "db.json";
  return p;
}

void BM_SaveSnapshot(benchmark::State& state) {
  const auto db = Filled();
  for (auto _ : state)
    SnapshotStorageFuncs::saveSnapshot(Path(), SnapshotStorageFuncs::daemonStorageKey(), db);
  state.counters["entities"] = kEntities;
  state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(Path()));
}
BENCHMARK(BM_SaveSnapshot)->Unit(benchmark::kMillisecond)->Iterations(3);

// The daemon's restore takes the snapshot it read (its entities go once created); the apply bench
// applies one snapshot again and again.
template <class Snapshot>
std::shared_ptr<const DB> Applied(Snapshot&& snapshot) {
  return ChangeFuncs::change(Schema(), 1, false,
                             [&](const ChangeScope& s) {
                               SnapshotStorageFuncs::applySnapshot(s.context(), std::forward<Snapshot>(snapshot), Path());
                             })
      .dbAfter;
}

// Each iteration's results are released outside the timed region: their teardown is not restore work.
void BM_RestoreSnapshot(benchmark::State& state) {
  SnapshotStorageFuncs::saveSnapshot(Path(), SnapshotStorageFuncs::daemonStorageKey(), Filled());
  size_t restored = 0;
  for (auto _ : state) {
    auto snapshot = SnapshotFileFuncs::loadSnapshot(Path(), SnapshotStorageFuncs::daemonStorageKey());
    auto db = Applied(std::move(*snapshot));
    restored = db->query(query::Column{ItemType::get().name.attr()}).size();
    state.PauseTiming();
    db.reset();
    snapshot.reset();
    state.ResumeTiming();
  }
  state.counters["entities"] = static_cast<double>(restored);
}
BENCHMARK(BM_RestoreSnapshot)->Unit(benchmark::kMillisecond)->Iterations(3);

// The restore as the daemon meets it at start-up: in a new process, whose heap has held nothing yet.
// Each iteration runs this program again with --restore-once, which restores the file and prints its
// own time in milliseconds and its peak resident size in KiB. The restored
// database stays until the process ends, as the daemon keeps it: its teardown is no part of a restore.
constexpr const char* kRestoreOnce = "--restore-once=";
// Writes the 100,000 entities' file at the path and ends: with --restore-once, a restore can be
// measured by an outside tool (/usr/bin/time -v) on its own process.
constexpr const char* kWriteOnce = "--write-once=";

double RestoreOnce(const std::filesystem::path& path, std::shared_ptr<const DB>& db) {
  const auto started = std::chrono::steady_clock::now();
  auto snapshot = SnapshotFileFuncs::loadSnapshot(path, SnapshotStorageFuncs::daemonStorageKey());
  db = Applied(std::move(*snapshot));
  snapshot.reset();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (db->query(query::Column{ItemType::get().name.attr()}).size() != kEntities) return -1;
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

void BM_RestoreSnapshotInNewProcess(benchmark::State& state) {
  SnapshotStorageFuncs::saveSnapshot(Path(), SnapshotStorageFuncs::daemonStorageKey(), Filled());
  const std::string command =
      std::filesystem::read_symlink("/proc/self/exe").string() + " " + kRestoreOnce + Path().string();
  double peakMib = 0;
  for (auto _ : state) {
    FILE* child = ::popen(command.c_str(), "r");
    double ms = -1;
    long peakKib = 0;
    if (child == nullptr || std::fscanf(child, "%lf %ld", &ms, &peakKib) != 2 || ::pclose(child) != 0 || ms < 0) {
      state.SkipWithError("the restoring process failed");
      return;
    }
    state.SetIterationTime(ms / 1000.0);
    peakMib = std::max(peakMib, static_cast<double>(peakKib) / 1024.0);
  }
  state.counters["entities"] = kEntities;
  state.counters["peak_rss_mib"] = peakMib;
}
BENCHMARK(BM_RestoreSnapshotInNewProcess)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

// The two halves of a restore: reading and parsing the file, and applying what was read.
void BM_ReadSnapshot(benchmark::State& state) {
  SnapshotStorageFuncs::saveSnapshot(Path(), SnapshotStorageFuncs::daemonStorageKey(), Filled());
  size_t read = 0;
  long allocations = 0;
  for (auto _ : state) {
    const long before = AllocationsSoFar();
    auto snapshot = SnapshotFileFuncs::loadSnapshot(Path(), SnapshotStorageFuncs::daemonStorageKey());
    allocations += AllocationsSoFar() - before;
    read = snapshot->entities.size();
    state.PauseTiming();
    snapshot.reset();
    state.ResumeTiming();
  }
  state.counters["entities"] = static_cast<double>(read);
  state.counters["allocs_per_entity"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations()) / static_cast<double>(read);
}
BENCHMARK(BM_ReadSnapshot)->Unit(benchmark::kMillisecond)->Iterations(3);

// The reading half in its steps: the file into memory, and the parser alone, which builds nothing (the
// reader converts as it parses). The parse into a document is timed for comparison.
void BM_ReadFileOnly(benchmark::State& state) {
  SnapshotStorageFuncs::saveSnapshot(Path(), SnapshotStorageFuncs::daemonStorageKey(), Filled());
  size_t bytes = 0;
  for (auto _ : state) bytes = quill::util::ReadWholeFile(Path()).size();
  state.counters["file_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReadFileOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ParseEventsOnly(benchmark::State& state) {
  SnapshotStorageFuncs::saveSnapshot(Path(), SnapshotStorageFuncs::daemonStorageKey(), Filled());
  const std::string text = quill::util::ReadWholeFile(Path());
  bool valid = false;
  for (auto _ : state) valid = nlohmann::json::accept(text);
  state.counters["valid"] = valid ? 1 : 0;
}
BENCHMARK(BM_ParseEventsOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ParseDocumentOnly(benchmark::State& state) {
  SnapshotStorageFuncs::saveSnapshot(Path(), SnapshotStorageFuncs::daemonStorageKey(), Filled());
  const std::string text = quill::util::ReadWholeFile(Path());
  for (auto _ : state) {
    auto document = nlohmann::json::parse(text);
    state.PauseTiming();
    document = nullptr;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ParseDocumentOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ApplySnapshot(benchmark::State& state) {
  SnapshotStorageFuncs::saveSnapshot(Path(), SnapshotStorageFuncs::daemonStorageKey(), Filled());
  const auto snapshot = SnapshotFileFuncs::loadSnapshot(Path(), SnapshotStorageFuncs::daemonStorageKey());
  size_t restored = 0;
  long allocations = 0;
  for (auto _ : state) {
    const long before = AllocationsSoFar();
    auto db = Applied(*snapshot);
    allocations += AllocationsSoFar() - before;
    restored = db->query(query::Column{ItemType::get().name.attr()}).size();
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.counters["entities"] = static_cast<double>(restored);
  state.counters["allocs_per_entity"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations()) / static_cast<double>(restored);
}
BENCHMARK(BM_ApplySnapshot)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  app::logger::registerDaemonTendrilLogger();
  if (argc == 2 && std::strncmp(argv[1], kRestoreOnce, std::strlen(kRestoreOnce)) == 0) {
    std::shared_ptr<const DB> db;
    const double ms = RestoreOnce(argv[1] + std::strlen(kRestoreOnce), db);
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    std::printf("%f %ld\n", ms, self.ru_maxrss);
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (argc == 2 && std::strncmp(argv[1], kWriteOnce, std::strlen(kWriteOnce)) == 0) {
    const std::filesystem::path path = argv[1] + std::strlen(kWriteOnce);
    SnapshotStorageFuncs::saveSnapshot(path, SnapshotStorageFuncs::daemonStorageKey(), Filled());
    return std::filesystem::exists(path) ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code code;
  std::filesystem::remove_all(Path().parent_path().parent_path(), code);
  return 0;
}
