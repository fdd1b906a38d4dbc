#pragma once
// JSON with comments, as users and registries write it: comments and trailing commas are blanked
// in place (line breaks kept, so later positions stay true) and keys given twice are merged.

#include <optional>
#include <string>
#include <string_view>

namespace brume::catalog {

// The text with comments and trailing commas overwritten by spaces; none when nothing changed.
// Throws CatalogError ("the block comment at line L column C has no end", "the JSON nests deeper
// than 128 levels at line L column C").
std::optional<std::string> jsonc_to_json(std::string_view text);

// Strict JSON text in which no object repeats a key. Throws CatalogError with the reader's message.
std::string prepare_jsonc_text(std::string_view text);

// The value rewritten on one line, every object keeping the first position of a key and its last
// value; `had_duplicates` tells whether any object repeated a key.
std::string merge_duplicate_keys(std::string_view value_text, bool& had_duplicates);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace brume::catalog
