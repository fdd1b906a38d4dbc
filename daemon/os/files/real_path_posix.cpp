#include "daemon/os/files/real_path.h"

namespace app::daemon::os::files {

std::filesystem::path realPath(const std::filesystem::path& path) { return std::filesystem::canonical(path); }

bool sameRealPath(std::string_view a, std::string_view b) { return a == b; }

}  // namespace app::daemon::os::files
