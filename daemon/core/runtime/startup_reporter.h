#pragma once
// Publishes the daemon's progress while it starts: keeps process_info.json current (on every phase
// change and, as a heartbeat, every interval until the server has started) and decides when the pid
// file exists: once the server has started or start-up has lasted the start-up time-out; deleted on
// a server restart. One writer task does every write, so writes never overlap.

#include "daemon/core/runtime/runtime_files.h"
#include "kernel/runtime/runtime.h"

#include <chrono>
#include <filesystem>
#include <memory>

namespace app::daemon::runtime {

struct StartupReporterSettings {
  std::chrono::nanoseconds heartbeatInterval;
  std::chrono::nanoseconds startupTimeout;
  std::filesystem::path processInfoPath;
  std::filesystem::path pidFilePath;
  // The daemon's settings: the environment switches and the data directory's files.
  static StartupReporterSettings daemonDefaults();
};

class StartupReporter {
 public:
  // Starts the heartbeat in `scope` at once; nothing is written before writeNow. `startMark` is the
  // monotonic time the process started at.
  StartupReporter(std::chrono::steady_clock::time_point startMark, quill::runtime::Scope scope,
                  StartupReporterSettings settings = StartupReporterSettings::daemonDefaults());
  ~StartupReporter();

  // Writes process_info.json now (a failure is raised), then starts the writer.
  void writeNow();
  // Records the phase and has the file rewritten; SERVER_STARTED also stops the heartbeat.
  void startupPhase(StartupPhase phase);
  StartupPhase phase() const;

 private:
  // Shared with the two tasks, which may outlive the reporter object.
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace app::daemon::runtime
