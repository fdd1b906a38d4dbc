#include "daemon/os/platform/windows_console.h"

namespace app::daemon::os::platform {

namespace {

// The console file first, "NUL" when it cannot be opened; the stream stays as it was when both fail.
void reopenOn(StandardStreams& streams, int id, const char* console) {
  if (!streams.reopen(id, console)) streams.reopen(id, "NUL");
}

}  // namespace

bool WindowsConsoleAttachment::isHandleRedirected(ConsoleApi& api, int id) {
  const uintptr_t handle = api.getStdHandle(id);
  if (handle == 0 || handle == ConsoleApi::kInvalidHandleValue) return false;
  return api.getFileType(handle) != ConsoleApi::kFileTypeChar;
}

void WindowsConsoleAttachment::tryAttachToParentConsole(ConsoleApi& api, StandardStreams& streams) {
  const bool input = isHandleRedirected(api, ConsoleApi::kStdInputHandle);
  const bool output = isHandleRedirected(api, ConsoleApi::kStdOutputHandle);
  const bool error = isHandleRedirected(api, ConsoleApi::kStdErrorHandle);
  if (output && error) return;
  if (!api.attachConsole(ConsoleApi::kAttachParentProcess) && api.lastError() != ConsoleApi::kErrorAccessDenied) {
    // No console to attach to: what the modes print is discarded rather than failing.
    if (!output) streams.reopen(ConsoleApi::kStdOutputHandle, "NUL");
    if (!error) streams.reopen(ConsoleApi::kStdErrorHandle, "NUL");
    return;
  }
  if (!input) reopenOn(streams, ConsoleApi::kStdInputHandle, "CONIN$");
  if (!output) reopenOn(streams, ConsoleApi::kStdOutputHandle, "CONOUT$");
  if (!error) reopenOn(streams, ConsoleApi::kStdErrorHandle, "CONOUT$");
}

}  // namespace app::daemon::os::platform
