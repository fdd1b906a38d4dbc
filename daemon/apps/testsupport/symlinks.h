#pragma once
// Whether the tests can make symbolic links: the Windows build's C++ library makes none.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace app::daemon::applications::testing {

// Why no symbolic link can be made in `dir`, or nothing when one can.
inline std::optional<std::string> NoSymlinks(const std::filesystem::path& dir) {
  const auto probe = dir / "symlink-probe";
  std::error_code code;
  std::filesystem::create_directory_symlink(dir, probe, code);
  if (code) return "std::filesystem cannot create a symbolic link here: " + code.message();
  std::filesystem::remove(probe, code);
  return std::nullopt;
}

}  // namespace app::daemon::applications::testing
