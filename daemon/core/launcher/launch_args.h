#pragma once
// The launcher's command line: at most the option `--require-version <version>`.

#include "applib/version/version.h"

#include <optional>
#include <string>
#include <vector>

namespace app::daemon::launcher {

using app::tool::version::Version;

struct LaunchArgs {
  static constexpr const char* REQUIRE_VERSION = "--require-version";
  std::optional<Version> requiredVersion;
  bool operator==(const LaunchArgs&) const = default;
  // "LaunchArgs(requiredVersion=1.2.0)" or "LaunchArgs(requiredVersion=null)"
  std::string text() const;
  // None for an invalid list, after logging why (tag "LaunchArgs"). The last valid option wins.
  static std::optional<LaunchArgs> parse(const std::vector<std::string>& args);
};

}  // namespace app::daemon::launcher
