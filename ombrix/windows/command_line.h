#pragma once
// The command lines of a Windows process start: the ordinary parser's quoting for a program, and the
// command interpreter's for a batch file, which it runs as "cmd.exe /D /E:ON /V:OFF /C".

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ombrix::windows {

// A refusal of the preparation, with its fixed text.
struct LaunchRefusal {
  std::string text;
  bool operator==(const LaunchRefusal&) const = default;
};

inline constexpr std::string_view kBatchPathRefused = "batch file path may not contain '\"' or end with '\\'";
inline constexpr std::string_view kBatchArgumentRefused =
    "argument cannot be passed to a batch file: it contains a CR, LF or NUL character";
inline constexpr std::string_view kNoSystemDirectory =
    "Could not get the system directory of this Windows installation, so cmd.exe (needed to run a .bat/.cmd "
    "command) could not be located";

// The program between double quotes, then each argument after a space, quoted when it holds a
// tab, line feed, space or double quote; an empty argument is written as "" so that the ones after
// it keep their places. No terminating NUL.
std::u16string BuildCommandLine(std::u16string_view program, const std::vector<std::u16string>& arguments);

// The batch file run through the command interpreter; `path` as found (before its verbatim prefix is
// removed).
std::variant<std::u16string, LaunchRefusal> BuildBatchCommandLine(std::u16string_view path,
                                                                  const std::vector<std::u16string>& arguments);

// A path whose file name ends in ".bat" or ".cmd", in any ASCII case.
bool IsBatchFile(std::u16string_view path);

}  // namespace ombrix::windows
