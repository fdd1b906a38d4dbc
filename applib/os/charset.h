#pragma once
// A small registry of character sets by name and alias.

#include <optional>
#include <string>
#include <string_view>

namespace app::os {

struct Charset {
  std::string canonicalName;
  bool operator==(const Charset&) const = default;
};

Charset utf8Charset();
// The set a name or alias stands for, in any letter case; none for unknown or malformed names.
std::optional<Charset> lookupCharset(std::string_view name);

}  // namespace app::os
