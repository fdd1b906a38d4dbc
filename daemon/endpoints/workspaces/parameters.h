#pragma once
// Parameters of this area's routes, where a query parameter is taken before a path segment of the
// same name (names without regard to letter case).

#include "daemon/endpoints/runtime/server/call.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::daemon::endpoints::workspaces::server {

struct ParametersFuncs {
  // The query's first value of the name, else the path's; none when neither has one.
  static std::optional<std::string> queryFirstOptional(const runtime::server::Call& call, std::string_view name);
  // The same; "Parameter '<name>' is required" (an invalid argument) when absent.
  static std::string queryFirst(const runtime::server::Call& call, std::string_view name);
  // Every value of the name in the query, in order; none when it does not occur.
  static std::optional<std::vector<std::string>> allValues(const runtime::server::Call& call, std::string_view name);
};

}  // namespace app::daemon::endpoints::workspaces::server
