#include "ombrix/service/files/fs_error.h"

#include <cerrno>
#include <cstring>

#include "ombrix/logging/text_forms.h"

namespace ombrix::service::files {

namespace {

const char* KindName(FsKind kind) {
  switch (kind) {
    case FsKind::kDoesNotExist: return "DoesNotExist";
    case FsKind::kAlreadyExists: return "AlreadyExists";
    case FsKind::kPermissionDenied: return "PermissionDenied";
    case FsKind::kIsDirectory: return "IsDirectory";
    case FsKind::kBiggerThanRequestedSize: return "BiggerThanRequestedSize";
    case FsKind::kUnknownFile: return "UnknownFile";
    case FsKind::kInvalidValue: return "InvalidValue";
    case FsKind::kOffsetTooBig: return "OffsetTooBig";
    case FsKind::kReadOnlyFileSystem: return "ReadOnlyFileSystem";
    case FsKind::kNotEnoughSpace: return "NotEnoughSpace";
    case FsKind::kOther: return "Other";
  }
  return "Other";
}

std::optional<FsKind> KindOfErrno(Family family, int code) {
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

std::int32_t FsErrorOf(int code) {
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

}  // namespace

std::string IoFailure::Display() const { return code != 0 ? logging::OsErrorText(code) : text; }

std::string IoErrorForm(std::string_view kind, std::string_view path, const std::optional<std::string>& message) {
  return "OmbrixIoError { kind: " + std::string(kind) + ", path: " + logging::DebugQuote(path) +
         ", message: " + (message ? "Some(" + logging::DebugQuote(*message) + ")" : std::string("None")) + " }";
}

std::string FsFailure::DebugForm() const {
  std::string kind_text = KindName(kind);
  if (kind == FsKind::kOther) kind_text += "(" + logging::DebugQuote(other_text) + ")";
  return IoErrorForm(kind_text, path, message);
}

FsFailure Classify(Family family, const IoFailure& cause, std::string path, std::optional<std::string> message) {
  FsFailure failure{FsKind::kOther, {}, std::move(path), std::move(message)};
  if (auto kind = cause.code != 0 ? KindOfErrno(family, cause.code) : std::nullopt) {
    failure.kind = *kind;
  } else {
    failure.other_text = cause.Display();
  }
  return failure;
}

FsFailure Failure(FsKind kind, std::string path, std::optional<std::string> message) {
  return FsFailure{kind, {}, std::move(path), std::move(message)};
}

protocol::ErrnoMessage ErrnoMessageOf(const IoFailure& cause) {
  protocol::ErrnoMessage message;
  message.errno_ = cause.code;
  message.message = cause.Display();
  message.kind = cause.code != 0 ? FsErrorOf(cause.code) : 0;
  return message;
}

protocol::ErrnoMessageWithPath ErrnoMessageWithPathOf(const IoFailure& cause, const std::optional<std::string>& path) {
  protocol::ErrnoMessageWithPath message;
  message.error = ErrnoMessageOf(cause);
  if (path) message.path = protocol::Path{logging::LossyUtf8(*path)};
  return message;
}

}  // namespace ombrix::service::files
