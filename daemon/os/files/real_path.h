#pragma once
// The real path of a file or directory, and when two real paths name one entry.

#include <filesystem>
#include <string_view>

namespace app::daemon::os::files {

// The path of what `path` names: absolute, every symbolic link (and on Windows every junction)
// followed, "." and ".." gone, and the names in the letter case the file system stores. Throws
// std::filesystem::filesystem_error when nothing is there or it cannot be reached.
std::filesystem::path realPath(const std::filesystem::path& path);

// Whether two real paths (as UTF-8 text) are one: on Windows without letter case, as its file systems
// compare names, elsewhere byte for byte.
bool sameRealPath(std::string_view a, std::string_view b);

}  // namespace app::daemon::os::files
