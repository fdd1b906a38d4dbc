#include "ombrix/windows/command_line.h"

#include "ombrix/windows/wide_text.h"
#include "ombrix/windows/windows_path.h"

namespace ombrix::windows {

namespace {

bool NeedsQuotes(std::u16string_view argument) {
  return argument.empty() || argument.find_first_of(u"\t\n \"") != std::u16string_view::npos;
}

void AppendQuoted(std::u16string& line, std::u16string_view argument) {
  line += u'"';
  std::size_t backslashes = 0;
  for (char16_t unit : argument) {
    if (unit == u'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a double quote are doubled and the quote escaped; before anything else
    // they stay as they are.
    line.append(unit == u'"' ? 2 * backslashes + 1 : backslashes, u'\\');
    backslashes = 0;
    line += unit;
  }
  line.append(2 * backslashes, u'\\');
  line += u'"';
}

bool PlainForBatch(char16_t unit) {
  if ((unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z') || (unit >= u'0' && unit <= u'9')) return true;
  if (unit >= 0xA0) return true;
  return std::u16string_view(u"#$*+-./:?\\_@").find(unit) != std::u16string_view::npos;
}

bool QuoteForBatch(std::u16string_view argument) {
  if (argument.empty() || argument.back() == u'\\') return true;
  for (char16_t unit : argument)
    if (!PlainForBatch(unit)) return true;
  return false;
}

void AppendBatchArgument(std::u16string& line, std::u16string_view argument) {
  const bool quoted = QuoteForBatch(argument);
  if (quoted) line += u'"';
  std::size_t backslashes = 0;
  for (char16_t unit : argument) {
    if (unit == u'"') {
      line.append(backslashes, u'\\');
      line += u'"';
    } else if (unit == u'%') {
      line += u"%%cd:~,";
    }
    line += unit;
    backslashes = unit == u'\\' ? backslashes + 1 : 0;
  }
  if (quoted) {
    line.append(backslashes, u'\\');
    line += u'"';
  }
}

}  // namespace

std::u16string BuildCommandLine(std::u16string_view program, const std::vector<std::u16string>& arguments) {
  std::u16string line = u"\"" + std::u16string(program) + u"\"";
  for (const auto& argument : arguments) {
    line += u' ';
    if (NeedsQuotes(argument)) {
      AppendQuoted(line, argument);
    } else {
      line += argument;
    }
  }
  return line;
}

std::variant<std::u16string, LaunchRefusal> BuildBatchCommandLine(std::u16string_view path,
                                                                  const std::vector<std::u16string>& arguments) {
  std::u16string line = u"cmd.exe /D /E:ON /V:OFF /C \"";
  if (path.find(u'"') != std::u16string_view::npos || (!path.empty() && path.back() == u'\\'))
    return LaunchRefusal{std::string(kBatchPathRefused)};
  line += u"\"" + StripVerbatimPrefix(path) + u"\"";
  for (const auto& argument : arguments) {
    line += u' ';
    if (argument.find_first_of(std::u16string_view(u"\0\n\r", 3)) != std::u16string::npos)
      return LaunchRefusal{std::string(kBatchArgumentRefused)};
    AppendBatchArgument(line, argument);
  }
  line += u'"';
  return line;
}

bool IsBatchFile(std::u16string_view path) {
  auto name = FileNameOf(path);
  if (!name || !HasExtension(*name)) return false;
  auto extension = name->substr(name->rfind(u'.') + 1);
  return EqualsIgnoringAsciiCase(extension, u"bat") || EqualsIgnoringAsciiCase(extension, u"cmd");
}

}  // namespace ombrix::windows
