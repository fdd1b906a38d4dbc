#pragma once
// Stack traces for error values that record one. Whether they are captured is decided once per process,
// at the first capture, from OMBRIX_LIB_BACKTRACE (consulted first) or else OMBRIX_BACKTRACE: capture
// is on when the variable consulted is set to anything but "0", off when neither is set.

#include <mutex>
#include <string>

namespace ombrix::logging {

inline constexpr char kLibBacktraceVariable[] = "OMBRIX_LIB_BACKTRACE";
inline constexpr char kBacktraceVariable[] = "OMBRIX_BACKTRACE";

enum class CaptureOutcome { Unsupported, Disabled, Captured };

// Captures the calling thread's stack into `trace` (when given) if capture is on.
CaptureOutcome CaptureBacktrace(std::string* trace = nullptr);

// The lock that every change and snapshot of the process environment takes.
std::mutex& EnvironmentMutex();

// Sets OMBRIX_BACKTRACE to "full" around one capture and restores it, so the first raise of a log level
// turns capture on for the process while the environment children inherit stays as it was.
// Returns the outcome of that capture.
CaptureOutcome SwitchBacktracesOn();

}  // namespace ombrix::logging
