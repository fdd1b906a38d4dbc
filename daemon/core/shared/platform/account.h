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
  // Makes one directory level that only the account may use (mode 0700; on Windows owned by the account,
  // with an access list of the account alone that takes nothing from the parent's). False when
  // something is there already, which is left as it is; std::system_error when it cannot be made.
  static bool makeOwnDirectory(const std::filesystem::path& directory);
  // Raises IllegalStateException when `directory` belongs to another user or others may write to it
  // (on Windows: when its access list grants any other account than the owner, the system and the
  // administrators a right to add, remove or change what it holds or who may).
  static void checkOwnedAndClosed(const std::filesystem::path& directory);
};

}  // namespace app::daemon::shared
