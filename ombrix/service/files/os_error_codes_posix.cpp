#include <cerrno>

#include "ombrix/logging/text_forms.h"
#include "ombrix/service/files/os_error_codes.h"

namespace ombrix::service::files {

std::optional<FsKind> KindOfOsCode(Family family, int code) {
  switch (family) {
    case Family::kOpen:
      if (code == ENOENT) return FsKind::kDoesNotExist;
      if (code == EEXIST) return FsKind::kAlreadyExists;
      if (code == EPERM || code == EACCES) return FsKind::kPermissionDenied;
      if (code == EISDIR) return FsKind::kIsDirectory;
      return std::nullopt;
    case Family::kAccess:
      if (code == EBADF) return FsKind::kUnknownFile;
      if (code == EINVAL) return FsKind::kInvalidValue;
      return std::nullopt;
    case Family::kTruncate:
      if (code == EBADF) return FsKind::kUnknownFile;
      if (code == EFBIG) return FsKind::kOffsetTooBig;
      if (code == EROFS) return FsKind::kReadOnlyFileSystem;
      return std::nullopt;
    case Family::kStreamingRead:
      if (code == ENOENT) return FsKind::kDoesNotExist;
      if (code == EPERM || code == EACCES) return FsKind::kPermissionDenied;
      return std::nullopt;
    case Family::kStreamingWrite:
      if (code == ENOENT) return FsKind::kDoesNotExist;
      if (code == EEXIST) return FsKind::kAlreadyExists;
      if (code == EPERM || code == EACCES) return FsKind::kPermissionDenied;
      if (code == ENOSPC || code == EDQUOT) return FsKind::kNotEnoughSpace;
      return std::nullopt;
  }
  return std::nullopt;
}

std::int32_t StatErrorOf(int code) {
  switch (code) {
    case EPERM:
    case EACCES: return 2;  // FsErrorPermissionDenied
    case ENOENT: return 1;  // FsErrorDoesNotExist
    case ENOTDIR:
    case ELOOP: return 3;  // FsErrorNotDirectory
    case ENAMETOOLONG: return 8;  // FsErrorNameTooLong
    default: return 0;  // FsErrorOther
  }
}

std::string OsCodeText(int code) { return logging::OsErrorText(code); }

}  // namespace ombrix::service::files
