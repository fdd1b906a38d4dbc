#pragma once
// The system calls of the temporary entries, one file per platform (temporary_calls_posix.cpp,
// temporary_calls_windows.cpp).

#include <cstdint>
#include <optional>
#include <string>

#include "ombrix/service/files/fs_error.h"

namespace ombrix::service::tree {

// A seed from the system's random source; `fallback` when it has none to give.
std::uint64_t SystemSeed(std::uint64_t fallback);
// Where temporary entries go when the request names no directory.
std::string DefaultTemporaryDirectory();
std::string JoinedName(const std::string& directory, const std::string& name);
// Creates the file (mode 0600) or directory (0777) only if the name is free.
std::optional<files::IoFailure> CreateExclusive(const std::string& path, bool directory);
// The failure of a name that is already taken: the next name is tried.
bool NameTaken(const files::IoFailure& cause);

}  // namespace ombrix::service::tree
