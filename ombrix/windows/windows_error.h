#pragma once
// Windows failures: a Win32 code in its HRESULT form, and the file-system error kinds that each
// operation of the Windows layer can express.

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace ombrix::windows {

// Values of 0 and below pass; any other code c becomes (c & 0xFFFF) | 0x80070000.
std::int32_t HresultFromWin32(std::uint32_t code);
// The Win32 code inside an HRESULT of the 0x8007xxxx form; other values as they are.
std::uint32_t Win32CodeOf(std::int32_t hresult);

inline constexpr std::int32_t kCancelledHresult = static_cast<std::int32_t>(0x800704C7);
inline constexpr std::uint32_t kErrorBadFileType = 222;

// A failure of the Windows layer: the HRESULT of a system call, or a text of its own.
struct WindowsFailure {
  std::optional<std::int32_t> hresult;
  std::string text;

  static WindowsFailure System(std::uint32_t win32_code, std::string text = {}) {
    return {HresultFromWin32(win32_code), std::move(text)};
  }
  static WindowsFailure Message(std::string text) { return {std::nullopt, std::move(text)}; }
  bool operator==(const WindowsFailure&) const = default;
};

// The failure's display text: its own text, then its HRESULT in hexadecimal ("text (0x80070005)").
std::string TextOf(const WindowsFailure& failure);
// The failure with `context` in front of its text ("pid: 7: text"); its HRESULT stays.
WindowsFailure WithContext(WindowsFailure failure, const std::string& context);

enum class FsKind {
  kDoesNotExist,
  kPermissionDenied,
  kNotDirectory,
  kNameTooLong,
  kAlreadyExists,
  kDirectoryNotEmpty,
  kOther,
};

enum class FsOperation { kStat, kSameFile, kFileStore, kCreateSymlink, kDelete, kChangeAttributes };

// The kind of `failure` among those `operation` can express; kOther for anything else, also for a
// failure without a system code.
FsKind ClassifyWindowsError(const WindowsFailure& failure, FsOperation operation);

// The Stat answer's error number for a kind: 1 does not exist, 2 permission denied, 3 not a
// directory, 8 name too long, 0 anything else.
int StatErrorNumberOf(FsKind kind);

}  // namespace ombrix::windows
