#pragma once
// Owner-only directories and files. On Linux the modes 0700 and 0600 are given at creation (never
// through the umask, which belongs to the IDE's process), and ownership is the effective uid.

#include <optional>
#include <string>
#include <string_view>

#include "brume/ide/core/io_error.h"

namespace brume::core {

using IoResult = std::optional<IoError>;  // none: success

IoResult create_private_directory(const std::string& path);
// The path (following links) and, for a symbolic link, the link itself must be the current user's.
IoResult check_owned_by_current_user(const std::string& path);
IoResult restrict_to_owner(const std::string& path);
IoResult restrict_file_to_owner(const std::string& path);
// The path must exist as a directory, not as a link; then owner check and restriction.
IoResult secure_existing_directory(const std::string& path);
IoResult write_file_atomically(const std::string& path, std::string_view bytes);

// 8 characters of a-z and 0-9.
struct RandomId {
  std::optional<std::string> id;
  std::optional<IoError> error;
};
RandomId random_id();

// Splits "dir/name" into the parent ("" for a bare name) and the last name; none for "/", "..", "a/..".
std::optional<std::pair<std::string, std::string>> split_parent(const std::string& path);

}  // namespace brume::core
