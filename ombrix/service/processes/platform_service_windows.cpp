#include "ombrix/service/processes/platform_service.h"

#include "ombrix/entry/lifecycle/agent_runtime.h"
#include "ombrix/service/spawning/windows_release.h"
#include "ombrix/windows/platform.h"
#include "ombrix/windows/windows_error.h"

namespace ombrix::service::processes {

namespace {

namespace win = ombrix::windows;
using transport::Status;
using transport::StatusCode;

win::WindowsFailure FailureOf(int hresult) { return win::WindowsFailure{hresult, {}}; }

}  // namespace

Status StatusOfReadError(int hresult) {
  StatusCode code = StatusCode::kUnknown;
  switch (win::Win32CodeOf(hresult)) {
    case 2:    // ERROR_FILE_NOT_FOUND
    case 3: code = StatusCode::kNotFound; break;  // ERROR_PATH_NOT_FOUND
    case 5: code = StatusCode::kPermissionDenied; break;  // ERROR_ACCESS_DENIED
    case 109:  // ERROR_BROKEN_PIPE
    case 232:  // ERROR_NO_DATA
    case 995: code = StatusCode::kInternal; break;  // ERROR_OPERATION_ABORTED
    case 87: code = StatusCode::kInvalidArgument; break;  // ERROR_INVALID_PARAMETER
    default: break;
  }
  return Status(code, SystemErrorText(hresult));
}

protocol::ErrnoMessage ErrnoMessageOf(int hresult) {
  protocol::ErrnoMessage message;
  message.errno_ = hresult;
  message.message = SystemErrorText(hresult);
  message.kind = win::StatErrorNumberOf(win::ClassifyWindowsError(FailureOf(hresult), win::FsOperation::kStat));
  return message;
}

std::string SystemErrorText(int hresult) { return win::platform::SystemErrorText(hresult); }

std::optional<Status> UnixSignalRefusal() { return Status(StatusCode::kFailedPrecondition, "Not supported on windows"); }

bool IsSearchPathName(std::string_view name) {
  if (name.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if ((name[i] & ~0x20) != "PATH"[i]) return false;
  return true;
}

void ReleaseChildrenAtShutdown(transport::ShutdownSignal running) {
  lifecycle::Spawn([](transport::ShutdownSignal running) -> boost::asio::awaitable<void> {
    co_await running.Wait();
    spawning::ReleaseChildWaits();
  }(std::move(running)));
}

}  // namespace ombrix::service::processes
