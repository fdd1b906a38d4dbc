#include "ombrix/windows/lowercase.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

namespace ombrix::windows {

namespace {

struct LowerMapping {
  char32_t from;
  char32_t to;
};
struct LongerLowerMapping {
  char32_t from;
  char32_t to[3];
  int count;
};

#include "ombrix/windows/lowercase_table.inc"

struct Decoded {
  char32_t code;
  std::size_t length;
  bool valid;
};

Decoded DecodeAt(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || at + length > text.size()) return {lead, 1, false};
  char32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return {lead, 1, false};
    code = (code << 6) | (next & 0x3F);
  }
  return {code, length, true};
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::optional<char32_t> SimpleLower(char32_t code) {
  auto found = std::lower_bound(std::begin(kLowerMappings), std::end(kLowerMappings), code,
                                [](const LowerMapping& m, char32_t c) { return m.from < c; });
  if (found != std::end(kLowerMappings) && found->from == code) return found->to;
  return std::nullopt;
}

// A letter that has a case: one with a lower-case mapping or one that is the target of one.
bool IsCased(char32_t code) {
  if (SimpleLower(code)) return true;
  return std::any_of(std::begin(kLowerMappings), std::end(kLowerMappings),
                     [code](const LowerMapping& m) { return m.to == code; });
}

}  // namespace

std::string FullLowercase(std::string_view utf8) {
  std::vector<Decoded> units;
  for (std::size_t at = 0; at < utf8.size();) {
    units.push_back(DecodeAt(utf8, at));
    at += units.back().length;
  }
  std::string out;
  out.reserve(utf8.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < units.size(); at += units[i].length, ++i) {
    const auto& unit = units[i];
    if (!unit.valid) {
      out += utf8[at];
      continue;
    }
    if (unit.code == 0x03A3) {
      // A capital sigma after a cased letter and not before one ends a word: final sigma.
      const bool after_cased = i > 0 && units[i - 1].valid && IsCased(units[i - 1].code);
      const bool before_cased = i + 1 < units.size() && units[i + 1].valid && IsCased(units[i + 1].code);
      AppendUtf8(out, after_cased && !before_cased ? 0x03C2 : 0x03C3);
      continue;
    }
    auto longer = std::find_if(std::begin(kLongerLowerMappings), std::end(kLongerLowerMappings),
                               [&](const LongerLowerMapping& m) { return m.from == unit.code; });
    if (longer != std::end(kLongerLowerMappings)) {
      for (int k = 0; k < longer->count; ++k) AppendUtf8(out, longer->to[k]);
      continue;
    }
    AppendUtf8(out, SimpleLower(unit.code).value_or(unit.code));
  }
  return out;
}

}  // namespace ombrix::windows
