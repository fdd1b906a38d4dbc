#pragma once
// The launcher file of an external command: one line that starts the agent's own executable in its
// `external-cli` mode. Launchers and their directories are owner-only: nobody but the agent's user
// can run them.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "ombrix/service/external_cli_dir.h"

namespace ombrix::bridge {

// Without an exact name: a new file "<prefix>-XXXX" in `directory` (the prefix cut to 10 bytes on a
// character boundary, its dots made underscores so that every launcher has a socket path of its
// own). With one: the file of that name in a new directory "<prefix>-XXXX" there; the name must be a
// single file name whose socket path is not the launcher itself. Mode 0700.
std::variant<std::string, service::PathFailure> WriteLauncher(const std::filesystem::path& agent,
                                                              const std::filesystem::path& directory,
                                                              const std::string& file_prefix,
                                                              const std::optional<std::string>& exact_name);

}  // namespace ombrix::bridge
