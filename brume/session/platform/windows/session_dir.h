#pragma once
// Windows: the session directory under LOCALAPPDATA, kept private by an owner-only DACL, and the
// listing of its sessions. Compiled against the Windows headers only.

#include <optional>
#include <string>
#include <vector>

#include "brume/session/errors.h"

namespace brume::session::windows {

CommandResult<std::string> resolve_session_dir(const std::optional<std::string>& option);
CommandResult<std::string> ensure_session_dir(const std::optional<std::string>& option);
// None when nothing exists at the path; creates nothing.
CommandResult<std::optional<std::string>> existing_session_dir(const std::optional<std::string>& option);
IoResult<std::vector<std::string>> list_session_ids(const std::string& dir);

IoStatus create_private_directory(const std::string& path);
IoStatus check_owned_by_current_user(const std::string& path);
IoStatus restrict_to_owner(const std::string& path);
IoStatus check_private_directory(const std::string& path);
// The steps of ensure_session_dir for a directory that is resolved already.
IoStatus make_private_directory(const std::string& path);

}  // namespace brume::session::windows
