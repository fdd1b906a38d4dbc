#include "daemon/sshdeploy/shell_scripts.h"

#include "daemon/sshdeploy/text_units.h"

#include <array>
#include <string_view>

namespace app::daemon::ssh::deploy {
namespace {

bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Text after which the next line follows a blank instead of "; ".
bool endsWithOpener(const std::string& text) {
  static constexpr std::array<std::string_view, 6> kOpeners{"{", " then", " in", ";;", "else", " do"};
  for (const auto opener : kOpeners) {
    if (endsWith(text, opener)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> ShellScriptsFuncs::splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(std::move(current));
      current.clear();
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      current += c;
    }
  }
  lines.push_back(std::move(current));
  return lines;
}

std::vector<std::string> ShellScriptsFuncs::removeCommentsAndShellLine(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const auto& line : lines) {
    if (trimUnicode(line) == "#" || line.rfind("#!", 0) == 0) continue;
    const size_t comment = line.find("# ");
    std::string code = comment == std::string::npos ? line : line.substr(0, comment);
    if (isBlankUnicode(code)) continue;
    kept.push_back(std::move(code));
  }
  return kept;
}

std::string ShellScriptsFuncs::asOneliner(const std::string& script) {
  std::string out;
  for (const auto& line : removeCommentsAndShellLine(splitLines(script))) {
    out += (out.empty() || endsWithOpener(out)) ? " " : "; ";
    out += line;
  }
  return out;
}

}  // namespace app::daemon::ssh::deploy
