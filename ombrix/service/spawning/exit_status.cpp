#include "ombrix/service/spawning/exit_status.h"

namespace ombrix::service::spawning {

namespace {

constexpr const char* kSignalNames[] = {
    nullptr,   "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",    "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",  "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",   "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT", "SIGSTOP", "SIGTSTP",   "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH",  "SIGIO",   "SIGPWR",  "SIGSYS"};

}  // namespace

const char* SignalName(int signal) {
  if (signal < 1 || signal > 31) return nullptr;
  return kSignalNames[signal];
}

std::string TextOf(const ProcessExitCode& status) {
  switch (status.kind) {
    case ProcessExitCode::Kind::kCode: return "Code(" + std::to_string(status.code) + ")";
    case ProcessExitCode::Kind::kSignal: return std::string("Signal(\"") + status.signal + "\")";
    case ProcessExitCode::Kind::kOther: return "Other";
  }
  return "Other";
}

std::string TextOf(const ExitOutcome& outcome) {
  switch (outcome.kind) {
    case ExitOutcome::Kind::kCode: return "Code(" + std::to_string(outcome.code) + ")";
    case ExitOutcome::Kind::kSignal: return std::string("Signal(\"") + outcome.signal + "\")";
    case ExitOutcome::Kind::kAborted: return "Aborted";
    case ExitOutcome::Kind::kOther: return "Other";
  }
  return "Other";
}

ExitOutcome OutcomeOf(const ChildExit& exit) {
  if (exit.signal_sent) return ExitOutcome{ExitOutcome::Kind::kAborted};
  switch (exit.status.kind) {
    case ProcessExitCode::Kind::kCode: return ExitOutcome{ExitOutcome::Kind::kCode, exit.status.code};
    case ProcessExitCode::Kind::kSignal: return ExitOutcome{ExitOutcome::Kind::kSignal, 0, exit.status.signal};
    case ProcessExitCode::Kind::kOther: break;
  }
  return ExitOutcome{ExitOutcome::Kind::kOther};
}

}  // namespace ombrix::service::spawning
