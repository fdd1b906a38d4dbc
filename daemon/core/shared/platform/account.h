#pragma once
// The current user's account and program as the system keeps them, and whether a directory is the
// user's own.

#include <filesystem>
#include <optional>
#include <string>

namespace app::daemon::shared {

struct CurrentAccount {
  // The account's name; none when the system has no entry for it.
  static std::optional<std::string> name();
  // The account's home (the profile folder on Windows); none when the system has no entry for it.
  static std::optional<std::filesystem::path> home();
  // The running program's file; none when the system cannot tell.
  static std::optional<std::filesystem::path> executable();
  // Raises IllegalStateException when `directory` belongs to another user or others may write to it.
  static void checkOwnedAndClosed(const std::filesystem::path& directory);
};

}  // namespace app::daemon::shared
