#pragma once
// Setting a file's modification time to now, the file itself and not what it may point to: on Windows
// a socket file is a reparse point that no ordinary open follows.

#include <filesystem>

namespace app::daemon::server::platform {

// False when the file or a folder above it is missing; throws std::system_error on any other failure.
bool touchFile(const std::filesystem::path& file);

}  // namespace app::daemon::server::platform
