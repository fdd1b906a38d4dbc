#pragma once
// Text at the system's edge. Inside every program text is UTF-8. On Windows the system speaks UTF-16,
// and every crossing goes through the calls here (or another wide call): the command line, the
// environment, file names. Never make a path from a std::string or read one back with
// path::string() there: GCC's library for mingw-w64 reads `char` text through the ANSI code page, so a
// letter outside it (the "Жук" of a user's profile folder) becomes another letter or a '?'. On POSIX
// these calls pass the bytes through unchanged.
//
// tools/native_text_check refuses the narrow forms in code built for Windows.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::util {

// The path named by UTF-8 text (on POSIX: by those bytes).
inline std::filesystem::path PathOfUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// The UTF-8 text of a path (on POSIX: its bytes).
inline std::string Utf8OfPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// A path's UTF-8 text with '/' as the separator (the generic form).
inline std::string GenericUtf8OfPath(const std::filesystem::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// The value of an environment variable, none when it is not set.
std::optional<std::string> EnvironmentVariable(std::string_view name);
// Sets (or, given none, removes) a variable of this process's environment, which children inherit.
// (Not named SetEnvironmentVariable: <windows.h> makes that name a macro.)
void SetEnvironmentValue(std::string_view name, const std::optional<std::string>& value);
// This process's environment as "NAME=value" entries, in the system's order.
std::vector<std::string> EnvironmentEntries();

// The program's arguments in UTF-8, the program's name first: on Windows from the wide command line
// (argc and argv are ignored there: they hold ANSI text).
std::vector<std::string> CommandLineArguments(int argc, char** argv);

#ifdef _WIN32
// UTF-16 for a wide call, and back. Unpaired surrogates come back as U+FFFD.
std::wstring WideOfUtf8(std::string_view utf8);
std::string Utf8OfWide(std::wstring_view wide);
#endif

}  // namespace quill::util
