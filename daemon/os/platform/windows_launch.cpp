#include "daemon/os/platform/windows_launch.h"

#include "kernel/base/errors.h"
#include "kernel/base/utf8.h"

#include <algorithm>
#include <cctype>

namespace app::daemon::os::platform {

namespace {

char fold(char c) {
  return static_cast<char>(std::tolower(std::toupper(static_cast<unsigned char>(c))));
}

bool lessIgnoringCase(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return fold(x) < fold(y); });
}

bool equalIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

}  // namespace

std::string WindowsLaunchFuncs::quoteArg(const std::string& arg) {
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      quoted.append(2 * backslashes + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, '\\');
  return quoted + "\"";
}

std::string WindowsLaunchFuncs::buildCommandLine(const std::vector<std::string>& command) {
  std::string line;
  for (const auto& element : command) {
    if (!line.empty()) line += ' ';
    line += quoteArg(element);
  }
  return line;
}

WindowsLaunchFuncs::Environment WindowsLaunchFuncs::deElevatedEnvironment(const std::map<std::string, std::string>& environment) {
  Environment result;
  for (const auto& [name, value] : environment) {
    if (equalIgnoringCase(name, kCompatLayerEnv)) {
      result.droppedCompatLayer = value;
      continue;
    }
    result.entries.emplace_back(name, value);
  }
  std::stable_sort(result.entries.begin(), result.entries.end(),
                   [](const auto& a, const auto& b) { return lessIgnoringCase(a.first, b.first); });
  return result;
}

std::string WindowsLaunchFuncs::normalizeSeparators(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

std::string WindowsLaunchFuncs::utf16le(const std::string& utf8) {
  for (size_t at = 0; at < utf8.size();) {
    const size_t length = quill::util::Utf8SequenceLength(std::string_view(utf8).substr(at));
    if (length == 0) throw quill::util::IllegalArgumentException("Not UTF-8 text: " + utf8);
    at += length;
  }
  std::string out;
  out.reserve(utf8.size() * 2);
  quill::util::ForEachUtf16Unit(utf8, [&out](uint32_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>(unit >> 8);
  });
  return out;
}

std::string WindowsLaunchFuncs::buildEnvironmentBlock(const std::vector<std::pair<std::string, std::string>>& entries) {
  auto sorted = entries;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return lessIgnoringCase(a.first, b.first); });
  // Entry by entry, so that a refusal names the entry and not the text before the block's first null.
  std::string block;
  for (const auto& [name, value] : sorted) {
    block += utf16le(name + "=" + value);
    block += std::string(2, '\0');
  }
  block += std::string(2, '\0');
  return block;
}

}  // namespace app::daemon::os::platform
