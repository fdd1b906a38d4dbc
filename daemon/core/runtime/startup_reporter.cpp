#include "daemon/core/runtime/startup_reporter.h"

#include "applib/logger/logger.h"
#include "daemon/core/runtime/pid_file.h"
#include "daemon/core/shared/features.h"
#include "daemon/core/shared/process_token.h"

#include <atomic>

namespace app::daemon::runtime {

namespace fs = std::filesystem;
using app::daemon::shared::DaemonVersion;
using app::daemon::shared::FeaturesFuncs;
using app::daemon::shared::ProcessTokenFuncs;
using namespace std::chrono_literals;
namespace rt = quill::runtime;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("startup-reporter");
  return logger;
}

// A heartbeat of zero or less would spin: it is held to a small positive period instead.
constexpr std::chrono::nanoseconds kShortestHeartbeat = 10ms;

rt::LaunchOptions named(const char* name) {
  return rt::LaunchOptions(rt::Context(rt::dispatchers::Blocking()) + rt::Context(std::make_shared<rt::TaskName>(name)));
}

}  // namespace

StartupReporterSettings StartupReporterSettings::daemonDefaults() {
  return {FeaturesFuncs::daemonStartupHeartbeatInterval(), FeaturesFuncs::daemonStartupTimeout(),
          StartupProcessInfoFuncs::startupProcessInfoFilePath(), PidFileFuncs::pidFilePath()};
}

struct StartupReporter::State {
  State(std::chrono::steady_clock::time_point mark, rt::Scope s, StartupReporterSettings values)
      : startMark(mark), scope(std::move(s)), settings(std::move(values)) {}
  const std::chrono::steady_clock::time_point startMark;
  const rt::Scope scope;
  const StartupReporterSettings settings;
  std::atomic<StartupPhase> phase{StartupPhase::LOCK_ACQUIRED};
  rt::Channel<bool> writeRequests{rt::kConflated};
  rt::JobPtr heartbeatJob;
  rt::JobPtr writerJob;
  std::atomic<bool> pidFileWritten{false};

  DaemonStartupProcessInfo currentInfo() const {
    const auto age = std::chrono::steady_clock::now() - startMark;
    return DaemonStartupProcessInfo{DaemonVersion::CURRENT_STRING(), ProcessTokenFuncs::currentPid(),
                                    ProcessTokenFuncs::currentProcessToken(),
                                    std::chrono::duration_cast<std::chrono::nanoseconds>(age).count(), phase.load()};
  }

  void writeStep() {
    const auto info = currentInfo();
    StartupProcessInfoFuncs::writeStartupProcessInfoSafe(settings.processInfoPath, info);
    if (info.phase == StartupPhase::SERVER_RESTARTING) {
      if (pidFileWritten.exchange(false)) {
        std::error_code error;
        fs::remove(settings.pidFilePath, error);
        if (error) log()->error("Failed to delete PID file", std::make_exception_ptr(quill::util::IOException(error.message())));
      }
      return;
    }
    const bool due = info.phase == StartupPhase::SERVER_STARTED || std::chrono::nanoseconds(info.ageNanos) >= settings.startupTimeout;
    if (due && !pidFileWritten.exchange(true)) {
      try {
        PidFileFuncs::writePidFile(settings.pidFilePath);
      } catch (...) {
        log()->error("Failed to write PID file", std::current_exception());
      }
    }
  }
};

StartupReporter::StartupReporter(std::chrono::steady_clock::time_point startMark, rt::Scope scope,
                                 StartupReporterSettings settings)
    : state_(std::make_shared<State>(startMark, std::move(scope), std::move(settings))) {
  auto heartbeat = [state = state_]() -> rt::Task<void> {
    const auto period = std::max(state->settings.heartbeatInterval, kShortestHeartbeat);
    for (;;) {
      state->writeRequests.TrySend(true);
      co_await rt::Delay(period);
    }
  };
  state_->heartbeatJob = state_->scope.Launch(heartbeat, named("startup-process-info-heartbeat"));
}

StartupReporter::~StartupReporter() {
  state_->heartbeatJob->Cancel();
  if (state_->writerJob) state_->writerJob->Cancel();
}

StartupPhase StartupReporter::phase() const { return state_->phase.load(); }

void StartupReporter::writeNow() {
  StartupProcessInfoFuncs::writeStartupProcessInfo(state_->settings.processInfoPath, state_->currentInfo());
  auto writer = [state = state_]() -> rt::Task<void> {
    for (;;) {
      co_await state->writeRequests.Receive();
      state->writeStep();
    }
  };
  state_->writerJob = state_->scope.Launch(writer, named("startup-process-info-writer"));
}

void StartupReporter::startupPhase(StartupPhase phase) {
  state_->phase.store(phase);
  state_->writeRequests.TrySend(true);
  if (phase == StartupPhase::SERVER_STARTED) state_->heartbeatJob->Cancel();
}

}  // namespace app::daemon::runtime
