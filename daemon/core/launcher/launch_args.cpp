#include "daemon/core/launcher/launch_args.h"

#include "applib/logger/logger.h"

namespace app::daemon::launcher {

namespace {
const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("LaunchArgs");
  return logger;
}
}  // namespace

std::string LaunchArgs::text() const {
  return "LaunchArgs(requiredVersion=" + (requiredVersion ? requiredVersion->asString() : std::string("null")) + ")";
}

std::optional<LaunchArgs> LaunchArgs::parse(const std::vector<std::string>& args) {
  LaunchArgs parsed;
  for (size_t at = 0; at < args.size();) {
    if (args[at] != REQUIRE_VERSION) {
      log()->error("Unknown argument: " + args[at]);
      return std::nullopt;
    }
    if (at + 1 >= args.size()) {
      log()->error(std::string(REQUIRE_VERSION) + " requires an argument");
      return std::nullopt;
    }
    auto version = Version::parseOrNull(args[at + 1]);
    if (!version) {
      log()->error("Invalid version format: " + args[at + 1]);
      return std::nullopt;
    }
    parsed.requiredVersion = std::move(version);
    at += 2;
  }
  return parsed;
}

}  // namespace app::daemon::launcher
