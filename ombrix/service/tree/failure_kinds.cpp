/*
 * Turns a failed tree operation into the kind name its DEBUG `error` event carries, and reports
 * that event. The operation selects a table of error numbers, the failure's number is looked up in
 * it, and a number without a row falls back to the failure's own text. Because the table depends
 * on the operation, one number can get different names: ENAMETOOLONG is NameTooLong for a move but
 * Other for a listing. The tables are constant and nothing else is kept between calls.
 */
#include "ombrix/service/tree/failure_kinds.h"

#include <cerrno>
#include <span>

#include "ombrix/logging/text_forms.h"
#include "ombrix/service/files/operation_span.h"
#include "ombrix/service/tree/error_numbers.h"

namespace ombrix::service::tree {

namespace {

struct NamedErrno {
  int code;
  const char* kind;
};

// The returned span only points at a table, so the tables must stay static; a local array would be
// gone by the time the caller reads it.
std::span<const NamedErrno> FamilyOf(TreeOperation operation) {
  static constexpr NamedErrno list[] = {{ENOENT, "DoesNotExist"}, {EPERM, "PermissionDenied"}, {EACCES, "PermissionDenied"},
                           {ENOTDIR, "NotDirectory"}, {ELOOP, "NotDirectory"}};
  static constexpr NamedErrno paths[] = {{ENOENT, "DoesNotExist"},   {ENOTDIR, "NotDirectory"}, {ELOOP, "NotDirectory"},
                            {EPERM, "PermissionDenied"}, {EACCES, "PermissionDenied"}, {ENAMETOOLONG, "NameTooLong"}};
  static constexpr NamedErrno store[] = {{EPERM, "PermissionDenied"}, {EACCES, "PermissionDenied"}, {ENOENT, "DoesNotExist"},
                            {ENAMETOOLONG, "NameTooLong"}};
  static constexpr NamedErrno create_directory[] = {{EEXIST, "AlreadyExists"}, {ENOENT, "DoesNotExist"}, {EPERM, "PermissionDenied"},
                                       {EACCES, "PermissionDenied"}};
  static constexpr NamedErrno create_link[] = {{EEXIST, "AlreadyExists"},   {ENOENT, "DoesNotExist"},    {ENOTDIR, "NotDirectory"},
                                  {ELOOP, "NotDirectory"},     {EPERM, "PermissionDenied"}, {EACCES, "PermissionDenied"}};
  static constexpr NamedErrno remove[] = {{ENOENT, "DoesNotExist"}, {ENOTEMPTY, "DirNotEmpty"}, {EPERM, "PermissionDenied"},
                             {EACCES, "PermissionDenied"}};
  static constexpr NamedErrno move[] = {{EPERM, "PermissionDenied"}, {EACCES, "PermissionDenied"},    {ENOENT, "DoesNotExist"},
                           {EIO, "InternalFileSystemError"}, {ENAMETOOLONG, "NameTooLong"}, {EROFS, "ReadOnlyFileSystem"},
                           {EEXIST, "AlreadyExists"},  {EISDIR, "IsDirectory"}};
  // Both a full disk and an exceeded quota become NotEnoughSpace. Where kQuotaExceeded is -1, its
  // row simply never matches.
  static constexpr NamedErrno copy[] = {{EPERM, "PermissionDenied"},       {EACCES, "PermissionDenied"}, {ENOENT, "DoesNotExist"},
                           {ENOSPC, "NotEnoughSpace"},        {kQuotaExceeded, "NotEnoughSpace"},   {ENOTEMPTY, "DirNotEmpty"},
                           {EIO, "InternalFileSystemError"},  {ENAMETOOLONG, "NameTooLong"}, {EROFS, "ReadOnlyFileSystem"},
                           {EEXIST, "AlreadyExists"}};
  // ENOENT is NotDirectory here, unlike in the other tables, where it is DoesNotExist.
  static constexpr NamedErrno temporary[] = {{ENOENT, "NotDirectory"},     {ENOTDIR, "NotDirectory"}, {ELOOP, "NotDirectory"},
                                {EPERM, "PermissionDenied"}, {EACCES, "PermissionDenied"}};
  switch (operation) {
    case TreeOperation::kList: return list;
    case TreeOperation::kCanonicalize:
    case TreeOperation::kSameFile: return paths;
    case TreeOperation::kFileStore:
    case TreeOperation::kChangeAttributes: return store;
    case TreeOperation::kCreateDirectory: return create_directory;
    case TreeOperation::kCreateSymbolicLink: return create_link;
    case TreeOperation::kDelete: return remove;
    case TreeOperation::kMove: return move;
    case TreeOperation::kCopy: return copy;
    case TreeOperation::kTemporary: return temporary;
  }
  // Reached only for a value outside the enumerators; the empty family makes its failure Other.
  return {};
}

}  // namespace

std::string KindText(TreeOperation operation, const files::IoFailure& cause) {
  // Zero stands for no error number and skips the lookup. For example, EEXIST under
  // kCreateDirectory gives "AlreadyExists", but under kDelete it has no row and ends as Other with
  // the quoted text.
  if (const int number = ErrorNumberOf(cause); number != 0)
    for (const auto& named : FamilyOf(operation))
      if (named.code == number) return named.kind;
  return "Other(" + logging::DebugQuote(cause.Display()) + ")";
}

void ReportFailure(TreeOperation operation, const files::IoFailure& cause, std::string_view path,
                   std::optional<std::string> message) {
  // The level is tested first so that no kind text is built when the event would not be logged.
  if (logging::Enabled(logging::Level::Debug, files::kFsTarget)) ReportFailure(KindText(operation, cause), path, std::move(message));
}

// Takes the kind as given, without a table, and does no level test of its own.
void ReportFailure(std::string_view kind, std::string_view path, std::optional<std::string> message) {
  files::ReportError(files::IoErrorForm(kind, path, message));
}

}  // namespace ombrix::service::tree
