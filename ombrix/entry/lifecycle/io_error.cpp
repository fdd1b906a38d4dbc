#include "ombrix/entry/lifecycle/io_error.h"

#include "ombrix/logging/text_forms.h"

#include <cerrno>

namespace ombrix::lifecycle {

const char* IoErrorKindName(int error_number) {
  switch (error_number) {
    case ENOENT: return "NotFound";
    case EPERM:
    case EACCES: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    case EAGAIN: return "WouldBlock";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case EBUSY: return "ResourceBusy";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case EINTR: return "Interrupted";
    case ENOSPC: return "StorageFull";
    case ENOMEM: return "OutOfMemory";
    default: return "Other";
  }
}

const char* IoError::kind() const { return IoErrorKindName(error_number_); }

std::string IoError::DebugForm() const {
  return std::string("Custom { kind: ") + kind() + ", error: " + logging::DebugQuote(what()) + " }";
}

}  // namespace ombrix::lifecycle
