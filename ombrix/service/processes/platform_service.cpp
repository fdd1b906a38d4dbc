#include "ombrix/service/processes/platform_service.h"

#include <cerrno>

#include "ombrix/logging/text_forms.h"

namespace ombrix::service::processes {

using transport::Status;
using transport::StatusCode;

Status StatusOfReadError(int error_number) {
  StatusCode code = StatusCode::kUnknown;
  switch (error_number) {
    case ENOENT: code = StatusCode::kNotFound; break;
    case EPERM:
    case EACCES: code = StatusCode::kPermissionDenied; break;
    case ECONNREFUSED:
    case ECONNRESET:
    case ENOTCONN:
    case EADDRINUSE:
    case EADDRNOTAVAIL: code = StatusCode::kUnavailable; break;
    case ECONNABORTED: code = StatusCode::kAborted; break;
    case EPIPE:
    case EAGAIN:
    case EINTR: code = StatusCode::kInternal; break;
    case EEXIST: code = StatusCode::kAlreadyExists; break;
    case EINVAL: code = StatusCode::kInvalidArgument; break;
    case ETIMEDOUT: code = StatusCode::kDeadlineExceeded; break;
    default: break;
  }
  return Status(code, logging::OsErrorText(error_number));
}

protocol::ErrnoMessage ErrnoMessageOf(int error_number) {
  protocol::ErrnoMessage message;
  message.errno_ = error_number;
  message.message = logging::OsErrorText(error_number);
  switch (error_number) {
    case EPERM:
    case EACCES: message.kind = 2; break;  // FsErrorPermissionDenied
    case ENOENT: message.kind = 1; break;  // FsErrorDoesNotExist
    case ENOTDIR:
    case ELOOP: message.kind = 3; break;   // FsErrorNotDirectory
    case ENAMETOOLONG: message.kind = 8; break;
    default: message.kind = 0; break;      // FsErrorOther
  }
  return message;
}

std::string SystemErrorText(int error_number) { return logging::OsErrorText(error_number); }

std::optional<Status> UnixSignalRefusal() { return std::nullopt; }

bool IsSearchPathName(std::string_view name) { return name == "PATH"; }

void ReleaseChildrenAtShutdown(transport::ShutdownSignal) {}

}  // namespace ombrix::service::processes
