#pragma once
// The Win32 calls of the agent's tree and search services beyond those of platform.h: directory
// listing, final paths, creating, moving and copying entries, exclusive creation of temporary
// entries, the working, temporary and profile directories, and reading files (win32/tree_calls.cpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ombrix/windows/platform.h"

namespace ombrix::windows::platform {

struct DirectoryEntry {
  std::u16string name;
  std::uint32_t attributes = 0;
  std::uint32_t reparse_tag = 0;  // of a reparse point
};
// The entries of a directory in the order the system yields them, "." and ".." left out. A failure
// after the first entry ends the listing with what was read (`partial` says so).
struct DirectoryEntries {
  std::vector<DirectoryEntry> entries;
  std::optional<WindowsFailure> partial;
};
std::variant<DirectoryEntries, WindowsFailure> ReadDirectory(const std::u16string& path);

// The path of the entry that `path` leads to, links followed (GetFinalPathNameByHandleW, verbatim form).
std::variant<std::u16string, WindowsFailure> FinalPath(const std::u16string& path);

std::optional<WindowsFailure> MakeDirectory(const std::u16string& path);
std::optional<WindowsFailure> RemoveEmptyDirectory(const std::u16string& path);
// MoveFileExW, a rename only: a move to another volume fails (ERROR_NOT_SAME_DEVICE), nothing is
// copied. `replace` lets it replace an existing file (never a directory).
std::optional<WindowsFailure> MoveEntry(const std::u16string& source, const std::u16string& target, bool replace);
// The bytes and attributes of a regular file (links followed) onto `target`, created or replaced.
std::optional<WindowsFailure> CopyRegularFile(const std::u16string& source, const std::u16string& target);
// A new empty file; ERROR_FILE_EXISTS when the name is taken.
std::optional<WindowsFailure> CreateNewFile(const std::u16string& path);

std::variant<std::u16string, WindowsFailure> CurrentDirectory();
// GetTempPathW, without its trailing separator.
std::u16string TemporaryDirectory();
// The value of an environment variable; none when unset.
std::optional<std::u16string> EnvironmentValue(const std::u16string& name);
// The profile folder of the agent's user, as the known-folder service names it; none when it fails.
std::optional<std::u16string> ProfileDirectory();

// A file opened for sequential reading, links followed; all sharing modes allowed.
std::variant<Handle, WindowsFailure> OpenForReading(const std::u16string& path);
// Up to `size` bytes; 0 at the end.
std::variant<std::size_t, WindowsFailure> ReadSome(Handle file, char* into, std::size_t size);
void CloseFile(Handle file);

}  // namespace ombrix::windows::platform
