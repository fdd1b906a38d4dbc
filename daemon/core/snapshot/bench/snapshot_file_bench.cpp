// Saving 100,000 durable entities to the snapshot file and restoring them from it.
#include "applib/logger/daemon_tendril_logger.h"
#include "daemon/core/snapshot/bench/items.h"
#include "kernel/base/whole_file.h"
#include "kernel/runtime/bench/counting_new.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace {

using namespace app::daemon::tendril;
using namespace app::daemon::tendril::bench;
using quill::runtime::bench::AllocationsSoFar;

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

// Each iteration's results are released outside the timed region: their teardown is not restore work.
void BM_RestoreSnapshot(benchmark::State& state) {
  SnapshotStorageFuncs::saveSnapshot(Path(), SnapshotStorageFuncs::daemonStorageKey(), Filled());
  size_t restored = 0;
  for (auto _ : state) {
    auto snapshot = SnapshotFileFuncs::loadSnapshot(Path(), SnapshotStorageFuncs::daemonStorageKey());
    auto db = Applied(std::move(*snapshot), Path());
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
// Each iteration runs the program snapshot_snapshot_restore_once beside this one, which restores the
// file and prints its own time in milliseconds and its peak resident size in KiB. It counts no
// allocations: a counter that the reading's threads all bump would be measured with the restore.
void BM_RestoreSnapshotInNewProcess(benchmark::State& state) {
  SnapshotStorageFuncs::saveSnapshot(Path(), SnapshotStorageFuncs::daemonStorageKey(), Filled());
  const std::string command =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "snapshot_snapshot_restore_once").string() +
      " --restore-once=" + Path().string();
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
    auto db = Applied(*snapshot, Path());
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
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code code;
  std::filesystem::remove_all(Path().parent_path().parent_path(), code);
  return 0;
}
