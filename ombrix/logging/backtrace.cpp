#include "ombrix/logging/backtrace.h"

#include "kernel/base/native_text.h"
#include "ombrix/logging/text_forms.h"

#include <cstdlib>
#include <optional>

#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define OMBRIX_HAS_BACKTRACE 1
#endif

namespace ombrix::logging {
namespace {

std::optional<std::string> ReadVariable(const char* name) { return quill::util::EnvironmentVariable(name); }

void SetVariable(const char* name, const char* value) { quill::util::SetEnvironmentValue(name, std::string(value)); }

void RemoveVariable(const char* name) { quill::util::SetEnvironmentValue(name, std::nullopt); }

bool DecideCapture() {
  std::lock_guard lock(EnvironmentMutex());
  auto value = ReadVariable(kLibBacktraceVariable);
  if (!value) value = ReadVariable(kBacktraceVariable);
  return value && *value != "0";
}

bool CaptureEnabled() {
  static const bool enabled = DecideCapture();
  return enabled;
}

}  // namespace

std::mutex& EnvironmentMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

CaptureOutcome CaptureBacktrace(std::string* trace) {
#ifdef OMBRIX_HAS_BACKTRACE
  if (!CaptureEnabled()) return CaptureOutcome::Disabled;
  void* frames[64];
  const int count = backtrace(frames, 64);
  if (trace) {
    char** symbols = backtrace_symbols(frames, count);
    trace->clear();
    for (int i = 0; symbols && i < count; ++i) {
      *trace += symbols[i];
      *trace += '\n';
    }
    std::free(symbols);
  }
  return CaptureOutcome::Captured;
#else
  (void)trace;
  return CaptureOutcome::Unsupported;
#endif
}

CaptureOutcome SwitchBacktracesOn() {
  std::optional<std::string> previous;
  {
    std::lock_guard lock(EnvironmentMutex());
    previous = ReadVariable(kBacktraceVariable);
    if (previous && !IsValidUtf8(*previous)) previous.reset();
    SetVariable(kBacktraceVariable, "full");
  }
  const CaptureOutcome outcome = CaptureBacktrace();
  {
    std::lock_guard lock(EnvironmentMutex());
    if (previous) {
      SetVariable(kBacktraceVariable, previous->c_str());
    } else {
      RemoveVariable(kBacktraceVariable);
    }
  }
  return outcome;
}

}  // namespace ombrix::logging
