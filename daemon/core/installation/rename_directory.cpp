#include "daemon/core/installation/rename_directory.h"

namespace app::daemon::installation {

void renameDirectory(const std::filesystem::path& from, const std::filesystem::path& to) { std::filesystem::rename(from, to); }

}  // namespace app::daemon::installation
