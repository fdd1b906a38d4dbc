#include "ombrix/service/files/fs_error.h"

#include "ombrix/logging/text_forms.h"
#include "ombrix/service/files/os_error_codes.h"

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

}  // namespace

std::string IoFailure::Display() const { return code != 0 ? OsCodeText(code) : text; }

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
  if (auto kind = cause.code != 0 ? KindOfOsCode(family, cause.code) : std::nullopt) {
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
  message.kind = cause.code != 0 ? StatErrorOf(cause.code) : 0;
  return message;
}

protocol::ErrnoMessageWithPath ErrnoMessageWithPathOf(const IoFailure& cause, const std::optional<std::string>& path) {
  protocol::ErrnoMessageWithPath message;
  message.error = ErrnoMessageOf(cause);
  if (path) message.path = protocol::Path{logging::LossyUtf8(*path)};
  return message;
}

}  // namespace ombrix::service::files
