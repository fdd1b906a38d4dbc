#include "applib/os/win/argument_helper.h"

namespace app::os::win {
namespace {

// Every run of backslashes right before a double quote or the end of the argument, doubled.
std::string doubleBackslashesBeforeQuotes(std::string_view arg) {
  std::string out;
  size_t run = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++run;
      continue;
    }
    out.append(c == '"' ? 2 * run : run, '\\');
    run = 0;
    out += c;
  }
  out.append(2 * run, '\\');
  return out;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (size_t at = 0;;) {
    const auto found = text.find(from, at);
    if (found == std::string_view::npos) {
      out.append(text.substr(at));
      return out;
    }
    out.append(text.substr(at, found - at));
    out.append(to);
    at = found + from.size();
  }
}

}  // namespace

bool Win32ArgumentHelper::containsCharsToBeQuoted(std::string_view arg) {
  return arg.find_first_of(" \"\n\t") != std::string_view::npos;
}

std::string Win32ArgumentHelper::quoteArgument(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  if (!containsCharsToBeQuoted(arg)) return std::string(arg);
  // Doubling comes first, so that the backslashes added before quotes are never doubled.
  const std::string doubled = doubleBackslashesBeforeQuotes(arg);
  return "\"" + replaceAll(doubled, "\"", "\\\"") + "\"";
}

std::string Win32ArgumentHelper::unquoteArgument(std::string_view arg) {
  if (arg.size() < 2 || arg.front() != '"' || arg.back() != '"') return std::string(arg);
  const auto inner = arg.substr(1, arg.size() - 2);
  return replaceAll(replaceAll(inner, "\\\"", "\""), "\\\\", "\\");
}

std::string convertArgListToString(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    if (!out.empty()) out += ' ';  // a quoted argument is never empty
    out += Win32ArgumentHelper::quoteArgument(arg);
  }
  return out;
}

}  // namespace app::os::win
