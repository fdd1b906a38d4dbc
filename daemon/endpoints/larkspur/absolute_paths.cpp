#include "daemon/endpoints/larkspur/absolute_paths.h"

namespace app::daemon::endpoints::larkspur {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "\\server\share": two separators, then a server name and a share name, each non-empty.
bool isUncPath(std::string_view path) {
  if (path.size() < 5 || !isSeparator(path[0]) || !isSeparator(path[1])) return false;
  const auto rest = path.substr(2);
  const auto serverEnd = rest.find_first_of("\\/");
  if (serverEnd == 0 || serverEnd == std::string_view::npos) return false;
  const auto share = rest.substr(serverEnd + 1);
  return !share.empty() && !isSeparator(share[0]);
}

}  // namespace

bool AbsolutePathFuncs::isAbsolute(std::string_view path, app::os::Os os) {
  if (os != app::os::Os::Windows) return !path.empty() && path[0] == '/';
  if (path.size() >= 3 && isLetter(path[0]) && path[1] == ':' && isSeparator(path[2])) return true;
  return isUncPath(path);
}

}  // namespace app::daemon::endpoints::larkspur
