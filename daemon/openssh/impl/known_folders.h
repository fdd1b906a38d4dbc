#pragma once
// The Windows folders under which Git for Windows and the Windows OpenSSH feature install ssh.exe.

#include <optional>
#include <string>

namespace app::daemon::openssh::impl {

enum class KnownFolder { ProgramFiles, ProgramFilesX86, LocalAppData, Windows };

// The folder's root as Windows reports it (SHGetKnownFolderPath); none when it reports an error, and
// always none on other systems.
std::optional<std::string> systemKnownFolderRoot(KnownFolder folder);

}  // namespace app::daemon::openssh::impl
