#pragma once
// Method names in the snake case of the agent's handlers and spans: "ReadFile" is "read_file".
// Shared by the protocol generator and the serving code, so the two always agree.

#include <cctype>
#include <string>
#include <string_view>

namespace ombrix::protocol {

inline std::string SnakeCase(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (std::isupper(c)) {
      if (i > 0) out += '_';
      out += static_cast<char>(std::tolower(c));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace ombrix::protocol
