#pragma once
// A real kernel with the daemon's middleware, the applications registry's types and the rete, and
// optionally the snapshot file; fake IDE installations whose launcher reports, over a channel the test
// reads (platform/launch_reports_*.h), its arguments, its standard streams, its working directory and
// whether a marked descriptor of the test leaked into it.

#include "applib/logger/daemon_tendril_logger.h"
#include "daemon/apps/wiring/wiring.h"
#include "daemon/core/snapshot/snapshot_storage.h"
#include "daemon/entities/testsupport/entities_test_support.h"
#include "daemon/os/process/child_process.h"
#include "kernel/base/native_text.h"
#include "kernel/durable/durable.h"
#include "kernel/rebase/daemon_kernel.h"
#include "kernel/rete/queries.h"
#include "kernel/rete/service/rete_funcs.h"
#include "kernel/runtime/channel.h"
#include "kernel/transactor/change_funcs.h"
#include "kernel/transactor/transactor.h"

#ifdef _WIN32
#include "daemon/apps/testsupport/platform/launch_reports_windows.h"
#include "daemon/os/process/tests/windows/child_roles.h"
#else
#include "daemon/apps/testsupport/platform/launch_reports_posix.h"
#endif

#include <nlohmann/json.hpp>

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

// The messages of the application log as they come, for a test that waits for one; every record is
// passed on to the sink this one replaced. Made after the test's CapturedLog, since the two are put
// back in reverse order.
class LoggedMessages {
 public:
  LoggedMessages()
      : sink_(std::make_shared<Sink>(app::logger::Companion::instance()->globalDelegate())),
        handle_(app::logger::Companion::instance()->setGlobalDelegate(sink_)) {}

  // Returns once `message` has been logged, passing over what came before it.
  Task<void> await(std::string message) {
    for (;;) {
      const std::string logged = co_await sink_->messages.Receive();
      if (logged == message) co_return;
    }
  }

 private:
  struct Sink final : app::logger::Logger {
    explicit Sink(std::shared_ptr<app::logger::Logger> next) : next(std::move(next)) {}
    using Logger::log;
    void log(const app::logger::LogMessage& record) override {
      next->log(record);
      if (record.message) messages.TrySend(*record.message);
    }
    std::string text() const override { return "LoggedMessages"; }
    std::shared_ptr<app::logger::Logger> next;
    rt::Channel<std::string> messages{rt::kUnlimited};
  };
  std::shared_ptr<Sink> sink_;
  app::logger::DelegateHandle handle_;
};

// Returns once `watchers` watches of the process wait for its end, so that ending it now is seen as
// its exit: ended earlier, a Windows process already counts as gone.
inline Task<void> AwaitWatched(LoggedMessages& messages, int64_t pid, int watchers = 1) {
  for (int i = 0; i < watchers; ++i) co_await messages.await("Waiting for process " + std::to_string(pid) + " to exit");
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

class FakeInstallations {
 public:
  explicit FakeInstallations(const TempDir& temp) : temp_(temp), reports_(temp.path()) {}

  // An installation with product-info.json naming the build and product code, and a reporting launcher
  // at each of `launchers` (relative to the directory unless absolute). Names are UTF-8.
  fs::path install(const std::string& name, const std::string& build, const std::string& code = "LK",
                   std::vector<std::string> launchers = {"bin/launcher.sh"}) const {
    const auto dir = temp_.path() / quill::util::PathOfUtf8(name);
    fs::create_directories(dir / "bin");
    auto launch = nlohmann::json::array();
    for (size_t i = 0; i < launchers.size(); ++i) {
      launch.push_back({{"launcherPath", launchers[i]}});
      const fs::path launcher = quill::util::PathOfUtf8(launchers[i]);
      if (i == 0) writeLauncher(launcher.is_absolute() ? launcher : dir / launcher);
    }
    const nlohmann::json info = {{"name", name}, {"version", "2024.1"}, {"buildNumber", build}, {"productCode", code}, {"launch", launch}};
    std::ofstream(dir / "product-info.json") << info.dump();
    return fs::canonical(dir);
  }

  // A reporting program at `path`.
  void writeLauncher(const fs::path& path) const { reports_.writeLauncher(path); }

  // Blocks until a launcher has started and reported.
  LaunchReport awaitLaunch() const {
    std::istringstream in(reports_.awaitReport());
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
  LaunchReports reports_;
};

// A running child of the test, ended and reaped on request: `sleep`, or on Windows this program
// itself in the part that waits to be ended.
inline std::shared_ptr<app::daemon::os::process::ChildProcess> Sleeper() {
  app::daemon::os::process::ProcessStart start;
  start.input = app::daemon::os::process::Redirect::discard();
  start.output = app::daemon::os::process::Redirect::discard();
#ifdef _WIN32
  return app::daemon::testing::startRole("wait", start);
#else
  start.command = {"sleep", "600"};
  return app::daemon::os::process::ChildProcess::start(start);
#endif
}

}  // namespace app::daemon::applications::testing
