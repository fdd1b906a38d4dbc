#pragma once
// Full Unicode lower-casing of UTF-8 text (the mappings of the generated table, and a capital sigma
// that ends a word becomes the final sigma). Bytes that are not UTF-8 are kept as they are.

#include <string>
#include <string_view>

namespace ombrix::windows {

std::string FullLowercase(std::string_view utf8);

}  // namespace ombrix::windows
