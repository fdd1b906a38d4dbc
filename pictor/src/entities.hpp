// General entities that a document declares in its own document type, expanded before the XML
// parser sees the text. External entities are never read: their references stay as they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pictor {

inline constexpr size_t kMaxEntityExpansion = 8u << 20;  // bytes that expansion may add in all

// The text with internal entities expanded; nullopt when it declares none. Throws ReadError when
// the expansion would add more than `cap` bytes.
std::optional<std::string> expand_internal_entities(std::string_view text, size_t cap = kMaxEntityExpansion);

}  // namespace pictor
