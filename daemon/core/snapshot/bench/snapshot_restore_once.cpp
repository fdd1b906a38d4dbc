// The restore as the daemon meets it at start-up, in a process of its own whose heap has held nothing
// yet: --restore-once=<file> restores the file and prints the time it took in milliseconds and the
// process's peak resident size in KiB; --write-once=<file> writes the 100,000 items' file. Unlike the
// benchmark program beside it, this one counts no allocations, so that its restore runs as the
// daemon's does, the threads of the reading included. An outside tool (/usr/bin/time -v) may measure
// either run.
#include "applib/logger/daemon_tendril_logger.h"
#include "daemon/core/snapshot/bench/items.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <sys/resource.h>

namespace {

using namespace app::daemon::tendril;
using namespace app::daemon::tendril::bench;

constexpr const char* kRestoreOnce = "--restore-once=";
constexpr const char* kWriteOnce = "--write-once=";

// The restored database stays until the process ends, as the daemon keeps it: its teardown is no part
// of a restore.
double RestoreOnce(const std::filesystem::path& path, std::shared_ptr<const DB>& db) {
  const auto started = std::chrono::steady_clock::now();
  auto snapshot = SnapshotFileFuncs::loadSnapshot(path, SnapshotStorageFuncs::daemonStorageKey());
  if (!snapshot) return -1;
  db = Applied(std::move(*snapshot), path);
  snapshot.reset();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (db->query(query::Column{ItemType::get().name.attr()}).size() != kEntities) return -1;
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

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
    std::_Exit(ms < 0 ? 1 : 0);
  }
  if (argc == 2 && std::strncmp(argv[1], kWriteOnce, std::strlen(kWriteOnce)) == 0) {
    const std::filesystem::path path = argv[1] + std::strlen(kWriteOnce);
    SnapshotStorageFuncs::saveSnapshot(path, SnapshotStorageFuncs::daemonStorageKey(), Filled());
    return std::filesystem::exists(path) ? 0 : 1;
  }
  std::fprintf(stderr, "usage: %s --restore-once=<file> | --write-once=<file>\n", argv[0]);
  return 2;
}
