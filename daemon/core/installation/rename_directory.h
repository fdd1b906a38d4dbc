#pragma once
// The file-system steps of installing whose failures must keep the system's own error code (on
// Windows the native one, so that access denied stays apart from a sharing violation): renaming a
// directory in one step, never by copying it, and removing the entries of a tree. One definition per
// system.

#include <filesystem>
#include <system_error>

namespace app::daemon::installation {

// Fails with a filesystem_error that carries the system's own error code (on Windows the native one).
void renameDirectory(const std::filesystem::path& from, const std::filesystem::path& to);

// What the tree deletion sees of one entry without following it: a directory to descend into, a link
// to a directory that is removed without being walked (on Windows a junction or another reparse
// point; elsewhere a link is Other), or anything else.
enum class EntryKind { Missing, Directory, DirectoryLink, Other };
EntryKind entryKind(const std::filesystem::path& at, std::error_code& error);
// Removes one file, link or empty directory; the system's own code when that fails.
std::error_code removeEntry(const std::filesystem::path& at, EntryKind kind);

// Deletes every entry below and then the directory itself, going on after a failed entry; a missing
// directory is no failure. Raises one filesystem_error naming every entry that failed, whose code is
// the one all failures share (access denied only when every entry was denied), else an I/O error.
void deleteTree(const std::filesystem::path& directory);

}  // namespace app::daemon::installation
