#pragma once
// The separators of the service's paths: the slash on Linux; on Windows the backslash as well, which
// new paths are joined with.

#include <string>
#include <string_view>

namespace ombrix::service::tree {

#ifdef _WIN32
inline constexpr std::string_view kSeparators = "/\\";
inline constexpr char kJoinSeparator = '\\';
#else
inline constexpr std::string_view kSeparators = "/";
inline constexpr char kJoinSeparator = '/';
#endif

inline bool IsPathSeparator(char c) { return kSeparators.find(c) != std::string_view::npos; }

// `directory` and `name` with one separator between them.
inline std::string JoinPath(const std::string& directory, const std::string& name) {
  if (!directory.empty() && IsPathSeparator(directory.back())) return directory + name;
  return directory + kJoinSeparator + name;
}

}  // namespace ombrix::service::tree
