#pragma once
// IDE installations on a real kernel with its rete, over fake installation trees in a temp directory,
// and the routes under test on a real server over a Unix socket. The path-opening type records what
// it is asked to open instead of starting a program.

#include "daemon/apps/larkspur/candidates.h"
#include "daemon/apps/larkspur/ide_process.h"
#include "daemon/apps/larkspur/larkspur_ide.h"
#include "daemon/endpoints/runtime/tests/server_fixture.h"
#include "daemon/entities/testsupport/kernel_test_support.h"
#include "daemon/os/navigation/open_url.h"
#include "kernel/durable/durable.h"
#include "kernel/rete/service/rete_funcs.h"
#include "kernel/transactor/change_funcs.h"
#include "kernel/transactor/transactor.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ide_testing {

namespace fs = std::filesystem;
namespace rt = quill::runtime;
namespace larkspur = app::daemon::applications::larkspur;
using app::daemon::endpoints::runtime::server::Routing;
using rt::Task;

// Every path handed to an opener, as "<install directory> <path>".
class OpenedPaths {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(entries_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

inline OpenedPaths& opened() {
  static OpenedPaths paths;
  return paths;
}

class RecordingOpener final : public app::daemon::navigation::PathOpener {
 public:
  explicit RecordingOpener(std::string installPath) : installPath_(std::move(installPath)) {}
  Task<void> openPath(fs::path path) const override {
    opened().add(installPath_ + " " + path.string());
    co_return;
  }

 private:
  std::string installPath_;
};

class RecordingOpening final : public app::daemon::navigation::PathOpeningEntityType {
 public:
  RecordingOpening() : PathOpeningEntityType("test.RecordingOpening") {}
  app::daemon::navigation::PathOpenerPtr pathOpener(const app::daemon::applications::ApplicationCandidatePtr& candidate) const override {
    const auto info = candidate->getApplicationInfo();
    return std::make_shared<RecordingOpener>(info.installPath ? info.installPath->string() : "none");
  }
};

inline const RecordingOpening& recordingOpening() {
  static const auto* type = new RecordingOpening();
  return *type;
}

// A fake installation: product-info.json naming the product, its versions and its code.
inline fs::path Install(const fs::path& root, const std::string& name, const std::string& build, const std::string& code = "LK",
                        const std::string& version = "2024.3") {
  const auto dir = root / name;
  fs::create_directories(dir / "bin");
  std::ofstream(dir / "product-info.json") << R"({"name": ")" << name << R"(", "version": ")" << version << R"(", "buildNumber": ")"
                                           << build << R"(", "productCode": ")" << code
                                           << R"(", "launch": [{"launcherPath": "bin/run.sh"}]})";
  return fs::canonical(dir);
}

// body(scope) inside a transactor and its rete, with the IDE types and the recording opener registered.
inline void InIdeKernel(std::function<Task<void>(rt::Scope)> body) {
  opened().take();
  auto registerTypes = [](const tendrildb::ChangeScope& scope) {
    scope.register_(larkspur::LarkspurIde::type());
    scope.register_(larkspur::LarkspurIdeProcess::type());
    scope.register_(app::daemon::applications::SatchelAppProcess::type());
    scope.register_(recordingOpening());
  };
  app::entities::testing::InReteKernelWith(registerTypes, body);
}

// The routes that `install` adds, served on a socket in `dir` while body(socket) runs.
inline Task<void> Serving(const fs::path& dir, std::function<void(Routing&)> install, std::function<Task<void>(fs::path)> body) {
  const fs::path socket = dir / "api.socket";
  std::function<Task<void>()> run = [&]() { return body(socket); };
  co_await endpoints_test::ServingHere(socket, std::move(install), std::move(run));
}

// One request with curl, on the pool for blocking work.
inline Task<endpoints_test::CurlAnswer> Post(fs::path socket, std::string target, std::string body) {
  auto call = [&]() -> Task<endpoints_test::CurlAnswer> {
    co_return endpoints_test::Curl(socket, "POST", target, body, {"Content-Type: application/json"});
  };
  co_return co_await rt::WithContext(rt::Context(rt::dispatchers::Blocking()), call);
}

}  // namespace ide_testing
