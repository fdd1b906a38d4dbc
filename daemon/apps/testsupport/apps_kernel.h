#pragma once
// A real kernel with the daemon's middleware, the applications registry's types and the rete, and
// optionally the snapshot file; fake IDE installations whose launcher reports, over a FIFO the test
// reads, its arguments, its standard streams, its working directory and whether a marked descriptor
// of the test leaked into it.

#include "applib/logger/daemon_tendril_logger.h"
#include "daemon/apps/wiring/wiring.h"
#include "daemon/core/snapshot/snapshot_storage.h"
#include "daemon/entities/testsupport/entities_test_support.h"
#include "daemon/os/process/child_process.h"
#include "kernel/durable/durable.h"
#include "kernel/rebase/daemon_kernel.h"
#include "kernel/rete/queries.h"
#include "kernel/rete/service/rete_funcs.h"
#include "kernel/transactor/change_funcs.h"
#include "kernel/transactor/transactor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace app::daemon::applications::testing {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
using app::entities::testing::CapturedLog;
using app::entities::testing::TempDir;
using quill::kernel::ChangeFuncs;
using rt::Task;

// Runs body(scope) inside the kernel and the rete; with `snapshot`, the durable entities are restored
// from that file first and saved there when the body ends.
template <class F>
void InAppsKernel(F body, std::optional<fs::path> snapshot = std::nullopt) {
  static const bool registered = [] {
    app::logger::registerDaemonTendrilLogger();
    return true;
  }();
  (void)registered;
  quill::kernel::TransactorOptions options;
  options.middleware = quill::kernel::rebase::RebaseKernelFuncs::daemonMiddleware();
  options.initialMixins = {&quill::kernel::Durable()};
  auto inKernel = [&](rt::Scope, quill::kernel::TransactorPtr) -> Task<void> {
    auto types = [](const tendrildb::ChangeScope& scope) { ApplicationsStartupFuncs::registerApplicationTypes(scope); };
    co_await ChangeFuncs::change(types);
    auto networked = [&](rt::Scope scope) -> Task<void> { co_await body(scope); };
    if (!snapshot) {
      co_await quill::kernel::rete::ReteFuncs::withRete(false, false, networked);
      co_return;
    }
    std::function<Task<bool>()> stored = [&]() -> Task<bool> {
      co_await quill::kernel::rete::ReteFuncs::withRete(false, false, networked);
      co_return true;
    };
    auto key = std::make_shared<const quill::kernel::StorageKey>(app::daemon::tendril::SnapshotStorageFuncs::daemonStorageKey());
    const quill::kernel::StorageTiming timing{10, 100};
    co_await app::daemon::tendril::SnapshotStorageFuncs::withDaemonJsonStorage<bool>(*snapshot, key, timing, stored);
  };
  rt::RunBlocking([&]() -> Task<void> { co_await quill::kernel::TransactorFuncs::withTransactor(options, inKernel); },
                  rt::Context(rt::dispatchers::Default()));
}

// Returns once no application process entity exists, as the rete sees it.
inline Task<void> AwaitNoApplicationProcess() {
  namespace rete = quill::kernel::rete;
  const auto none = rete::QueriesFuncs::query([] { return ApplicationProcessEntity::all().empty(); });
  auto idle = [](bool empty) { return empty; };
  co_await rete::ReteFuncs::asValuesFlow(none).Filter(idle).First();
}

// What the fake launcher reports of one start.
struct LaunchReport {
  std::vector<std::string> args;
  std::string input;   // "eof" when standard input was at its end at once
  std::string output;  // the targets of descriptors 1 and 2
  std::string error;
  std::string workingDirectory;
  bool markerLeaked = true;
};

// A descriptor of the test without close-on-exec, which no started program may inherit.
class LeakedMarker {
 public:
  explicit LeakedMarker(const TempDir& temp) : path_(temp.path() / "marker") {
    std::ofstream(path_) << "marker";
    fd_ = ::open(path_.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  }
  ~LeakedMarker() { ::close(fd_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  int fd_ = -1;
};

class FakeInstallations {
 public:
  explicit FakeInstallations(const TempDir& temp) : temp_(temp), marker_(temp), fifo_(temp.path() / "launches.fifo") {
    ::mkfifo(fifo_.c_str(), 0600);
  }

  // An installation with product-info.json naming the build and product code, and a reporting launcher
  // at each of `launchers` (relative to the directory unless absolute).
  fs::path install(const std::string& name, const std::string& build, const std::string& code = "LK",
                   std::vector<std::string> launchers = {"bin/launcher.sh"}) const {
    const auto dir = temp_.path() / name;
    fs::create_directories(dir / "bin");
    std::ostringstream launch;
    for (size_t i = 0; i < launchers.size(); ++i) {
      launch << (i ? ", " : "") << R"({"launcherPath": ")" << launchers[i] << R"("})";
      if (i == 0) writeLauncher(fs::path(launchers[i]).is_absolute() ? fs::path(launchers[i]) : dir / launchers[i]);
    }
    std::ofstream(dir / "product-info.json") << R"({"name": ")" << name << R"(", "version": "2024.1", "buildNumber": ")" << build
                                             << R"(", "productCode": ")" << code << R"(", "launch": [)" << launch.str() << "]}";
    return fs::canonical(dir);
  }

  // A reporting program at `path`.
  void writeLauncher(const fs::path& path) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n"
                        << "leaked=no\n"
                        << "for f in /proc/$$/fd/*; do [ \"$(readlink \"$f\")\" = '" << marker_.path().string() << "' ] && leaked=yes; done\n"
                        << "if IFS= read -r line; then input=\"data:$line\"; else input=eof; fi\n"
                        << "out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
                        << "{ for a in \"$@\"; do echo \"arg=$a\"; done\n"
                        << "  echo \"input=$input\"; echo \"output=$out\"; echo \"error=$err\"; echo \"cwd=$(pwd)\"\n"
                        << "  echo \"leaked=$leaked\"; } > '" << fifo_.string() << "'\n";
    fs::permissions(path, fs::perms::owner_all);
  }

  // Blocks until a launcher has started and reported.
  LaunchReport awaitLaunch() const {
    std::ifstream in(fifo_);
    LaunchReport report;
    std::string line;
    while (std::getline(in, line)) {
      const auto eq = line.find('=');
      const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "arg") report.args.push_back(value);
      if (key == "input") report.input = value;
      if (key == "output") report.output = value;
      if (key == "error") report.error = value;
      if (key == "cwd") report.workingDirectory = value;
      if (key == "leaked") report.markerLeaked = value != "no";
    }
    return report;
  }

 private:
  const TempDir& temp_;
  LeakedMarker marker_;
  fs::path fifo_;
};

// A running `sleep` child of the test, ended and reaped on request.
inline std::shared_ptr<app::daemon::os::process::ChildProcess> Sleeper() {
  app::daemon::os::process::ProcessStart start;
  start.command = {"sleep", "600"};
  start.input = app::daemon::os::process::Redirect::discard();
  start.output = app::daemon::os::process::Redirect::discard();
  return app::daemon::os::process::ChildProcess::start(start);
}

}  // namespace app::daemon::applications::testing
