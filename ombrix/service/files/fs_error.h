#pragma once
// The failures of the file-system service: the operating-system cause of a failed call (`IoFailure`),
// the service's own record of which path and which step failed (`FsFailure`), the errno
// classification of each operation family, and the protocol's ErrnoMessage forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ombrix/protocol/ombrix_messages.h"

namespace ombrix::service::files {

// A failed system call: its errno (its Win32 code on Windows), or 0 for a failure without one (then
// `text` says what failed).
struct IoFailure {
  int code = 0;
  std::string text;  // for code 0 only

  static IoFailure Os(int code) { return {code, {}}; }
  static IoFailure Plain(std::string text) { return {0, std::move(text)}; }
  static IoFailure NulInName() { return Plain("file name contained an unexpected NUL byte"); }
  static IoFailure NotFound() { return Plain("entity not found"); }
  // "No such file or directory (os error 2)", or the own text.
  std::string Display() const;
};

// The kinds of every operation family; each family uses the cases its classifier gives.
enum class FsKind {
  kDoesNotExist,
  kAlreadyExists,
  kPermissionDenied,
  kIsDirectory,
  kBiggerThanRequestedSize,
  kUnknownFile,
  kInvalidValue,
  kOffsetTooBig,
  kReadOnlyFileSystem,
  kNotEnoughSpace,
  kOther,
};

struct FsFailure {
  FsKind kind = FsKind::kOther;
  std::string other_text;  // the text of kOther
  std::string path;
  std::optional<std::string> message;

  // OmbrixIoError { kind: ..., path: "...", message: Some("...") }
  std::string DebugForm() const;
};

// Families: the classification of a failed call into a kind (kOther carries the failure's text).
enum class Family { kOpen, kAccess, kTruncate, kStreamingRead, kStreamingWrite };
FsFailure Classify(Family family, const IoFailure& cause, std::string path, std::optional<std::string> message);
FsFailure Failure(FsKind kind, std::string path = {}, std::optional<std::string> message = std::nullopt);

// OmbrixIoError { kind: <kind>, path: "<path>", message: Some("<message>") | None }, with `kind`
// already in its written form (a name, or Other("<text>")).
std::string IoErrorForm(std::string_view kind, std::string_view path, const std::optional<std::string>& message);

template <class T>
using FsOutcome = std::variant<T, FsFailure>;

// The protocol's forms of a failed call.
protocol::ErrnoMessage ErrnoMessageOf(const IoFailure& cause);
protocol::ErrnoMessageWithPath ErrnoMessageWithPathOf(const IoFailure& cause, const std::optional<std::string>& path);

}  // namespace ombrix::service::files
