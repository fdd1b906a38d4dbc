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
  if (handle == 0 || handle == ConsoleApi::INVALID_HANDLE_VALUE) return false;
  return api.getFileType(handle) != ConsoleApi::FILE_TYPE_CHAR;
}

void WindowsConsoleAttachment::tryAttachToParentConsole(ConsoleApi& api, StandardStreams& streams) {
  const bool input = isHandleRedirected(api, ConsoleApi::STD_INPUT_HANDLE);
  const bool output = isHandleRedirected(api, ConsoleApi::STD_OUTPUT_HANDLE);
  const bool error = isHandleRedirected(api, ConsoleApi::STD_ERROR_HANDLE);
  if (output && error) return;
  if (!api.attachConsole(ConsoleApi::ATTACH_PARENT_PROCESS) && api.lastError() != ConsoleApi::ERROR_ACCESS_DENIED) {
    // No console to attach to: what the modes print is discarded rather than failing.
    if (!output) streams.reopen(ConsoleApi::STD_OUTPUT_HANDLE, "NUL");
    if (!error) streams.reopen(ConsoleApi::STD_ERROR_HANDLE, "NUL");
    return;
  }
  if (!input) reopenOn(streams, ConsoleApi::STD_INPUT_HANDLE, "CONIN$");
  if (!output) reopenOn(streams, ConsoleApi::STD_OUTPUT_HANDLE, "CONOUT$");
  if (!error) reopenOn(streams, ConsoleApi::STD_ERROR_HANDLE, "CONOUT$");
}

}  // namespace app::daemon::os::platform
