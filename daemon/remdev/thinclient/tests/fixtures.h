#pragma once
// Shared pieces of the thin-client tests: a provider whose clients record their retry waits instead of
// sleeping (with no jitter) and may have a short socket time-out, a captured log, and temp directories.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <vector>

#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "applib/http/default_http_client.h"
#include "applib/logger/recording_logger.h"
#include "daemon/remdev/thinclient/tests/file_text.h"
#include "kernel/base/native_text.h"
#include "kernel/runtime/runtime.h"

namespace thinclient_test {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class RecordingProvider final : public app::daemon::network::HttpClientProvider {
 public:
  RecordingProvider() {
    base_ = app::daemon::network::DefaultHttpClientProvider::defaultSettings("test");
    base_.trust = {nullptr, nullptr};
    base_.jitter = [] { return int64_t{0}; };
    base_.sleep = [this](milliseconds wait, std::stop_token) {
      std::lock_guard lock(mutex_);
      waits_.push_back(wait);
    };
  }
  std::unique_ptr<app::daemon::network::HttpClient> httpClient() override {
    return app::daemon::network::makeCurlHttpClient(base_);
  }
  std::unique_ptr<app::daemon::network::HttpClient> httpClient(
      const std::function<void(app::daemon::network::HttpClientSettings&)>& configure) override {
    auto settings = base_;
    configure(settings);
    seen = settings;
    if (socketTimeout) settings.socketTimeout = socketTimeout;
    return app::daemon::network::makeCurlHttpClient(settings);
  }
  std::vector<milliseconds> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

  std::optional<milliseconds> socketTimeout;  // shortened for stalling hosts
  app::daemon::network::HttpClientSettings seen;  // what the code under test configured

 private:
  app::daemon::network::HttpClientSettings base_;
  std::mutex mutex_;
  std::vector<milliseconds> waits_;
};

struct CapturedLog {
  std::shared_ptr<app::logger::RecordingLogger> records = std::make_shared<app::logger::RecordingLogger>();
  app::logger::DelegateHandle handle = app::logger::Companion::instance()->setGlobalDelegate(records);
  std::vector<std::string> errors() { return records->messages(app::logger::Level::ERROR); }
  std::vector<std::string> at(app::logger::Level level) { return records->messages(level); }
};

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("thin-" + std::to_string(std::random_device{}()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() {
    std::error_code ignored;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path, ignored);
  }
};

inline fs::path pgpFixture(const std::string& name) { return fs::path(PGP_FIXTURES_DIR) / name; }

// Runs `body` as a task, cancels it once it has signalled `started` and waits for its end; whether
// the task ended cancelled.
inline bool cancelOnceStarted(std::function<quill::runtime::Task<void>(quill::runtime::Channel<int> started)> body) {
  bool cancelled = false;
  quill::runtime::RunBlocking([&](quill::runtime::Scope scope) -> quill::runtime::Task<void> {
    quill::runtime::Channel<int> started(quill::runtime::kUnlimited);
    auto task = [&body, started]() -> quill::runtime::Task<void> { co_await body(started); };
    auto job = scope.Launch(task);
    co_await started.Receive();
    job->Cancel();
    co_await quill::runtime::Join(job);
    cancelled = job->IsCancelled();
  });
  return cancelled;
}

// Forbids this thread, and the threads and processes it starts afterwards, to remove any file or
// directory (a Landlock rule set that grants no removal), which binds root too; false where the
// kernel has no Landlock. Call it first in a death test's child, before the runtime starts threads.
inline bool denyRemovals() {
  landlock_ruleset_attr attributes{};
  attributes.handled_access_fs = LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR;
  const int ruleset = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0));
  if (ruleset < 0) return false;
  const bool restricted = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::syscall(SYS_landlock_restrict_self, ruleset, 0) == 0;
  ::close(ruleset);
  return restricted;
}

// A directory that a removal-denied death test shares with its child: the test makes it and names it
// to the child (a fresh run of the program) through the environment; only the test removes it.
class SharedTestDirectory {
 public:
  SharedTestDirectory() {
    if (const auto given = quill::util::EnvironmentVariable(kVariable)) {
      path = quill::util::PathOfUtf8(*given);
      return;
    }
    owner_ = true;
    fs::create_directories(path);
    quill::util::SetEnvironmentValue(kVariable, quill::util::Utf8OfPath(path));
  }
  ~SharedTestDirectory() {
    if (!owner_) return;
    quill::util::SetEnvironmentValue(kVariable, std::nullopt);
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  SharedTestDirectory(const SharedTestDirectory&) = delete;
  SharedTestDirectory& operator=(const SharedTestDirectory&) = delete;

  fs::path path = fs::temp_directory_path() / ("thin-shared-" + std::to_string(std::random_device{}()));

 private:
  static constexpr const char* kVariable = "THIN_SHARED_TEST_DIRECTORY";
  bool owner_ = false;
};

}  // namespace thinclient_test
