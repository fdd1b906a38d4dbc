#pragma once
// Renaming a directory in one step, never by copying it; one definition per system.

#include <filesystem>

namespace app::daemon::installation {

// Fails with a filesystem_error that carries the system's own error code (on Windows the native one).
void renameDirectory(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace app::daemon::installation
