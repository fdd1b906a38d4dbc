#pragma once
// Build-number arithmetic: a build number is the list of its numeric parts (runs of ASCII digits), and
// two builds compare part by part with missing trailing parts counting as 0.

#include <cstdint>
#include <string_view>
#include <vector>

namespace app::daemon::products::larkspur::remDev::deploy {

struct BuildNumberUtils {
  // The runs of digits that fit a signed 32-bit integer, in order; 241.SNAPSHOT gives [241].
  static std::vector<int32_t> buildNumberParts(std::string_view buildNumber);
  // -1 when `first` is the older build, 0 when equal, 1 when newer.
  static int compare(std::string_view first, std::string_view second);
  // The first part, or 0 without one.
  static int32_t majorBuild(std::string_view buildNumber);
  static bool sameMajorBuild(std::string_view first, std::string_view second);
};

}  // namespace app::daemon::products::larkspur::remDev::deploy
