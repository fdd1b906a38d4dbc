#pragma once
// UTF-8 checks of handed-in text.

#include <string_view>

namespace brume::host {

bool is_valid_utf8(std::string_view text);
// True when the text holds only characters with the Unicode White_Space property.
bool is_blank(std::string_view text);

}  // namespace brume::host
