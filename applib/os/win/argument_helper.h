#pragma once
// Quoting of one Windows command-line argument so that the standard parsing (CommandLineToArgvW and
// the C run time) gives it back unchanged, and the removal of such quoting.

#include <string>
#include <string_view>
#include <vector>

namespace app::os::win {

class Win32ArgumentHelper {
 public:
  // A space, a double quote, a line feed or a tab.
  static bool containsCharsToBeQuoted(std::string_view arg);
  static std::string quoteArgument(std::string_view arg);
  // Drops the surrounding quotes, then "\"" -> "\"" and "\\\\" -> "\\". Not the exact inverse of quoting.
  static std::string unquoteArgument(std::string_view arg);
};

// Each element quoted, joined with one space.
std::string convertArgListToString(const std::vector<std::string>& args);

}  // namespace app::os::win
