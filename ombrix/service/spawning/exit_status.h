#pragma once
// How a child ended: the status its wait reported, and the outcome its owner reports (Aborted when
// the agent had signalled or ended it). Signals are named by their Linux numbers on every platform:
// the wire carries those numbers.

#include <string>

namespace ombrix::service::spawning {

// How a child ended, as its wait status told.
struct ProcessExitCode {
  enum class Kind { kCode, kSignal, kOther };
  Kind kind = Kind::kOther;
  int code = 0;                  // kCode: 0 to 255 on Linux, the full exit code on Windows
  const char* signal = nullptr;  // kSignal: "SIGTERM", ...

  static ProcessExitCode Code(int code) { return {Kind::kCode, code, nullptr}; }
  static ProcessExitCode Signal(const char* name) { return {Kind::kSignal, 0, name}; }
  static ProcessExitCode Other() { return {}; }
};
// Code(127), Signal("SIGKILL"), Other
std::string TextOf(const ProcessExitCode& status);
// "SIGHUP" .. "SIGSYS" for 1 to 31 (Linux numbering); nullptr for any other number.
const char* SignalName(int signal);

struct ChildExit {
  bool signal_sent = false;
  ProcessExitCode status;
};

// How a child ended, as its owner reports it: Aborted when the agent had signalled it.
struct ExitOutcome {
  enum class Kind { kCode, kSignal, kAborted, kOther };
  Kind kind = Kind::kOther;
  int code = 0;
  const char* signal = nullptr;
  bool IsSuccess() const { return kind == Kind::kCode && code == 0; }
};
// Code(1), Signal("SIGKILL"), Aborted, Other
std::string TextOf(const ExitOutcome& outcome);
// The outcome of a completed wait.
ExitOutcome OutcomeOf(const ChildExit& exit);

}  // namespace ombrix::service::spawning
