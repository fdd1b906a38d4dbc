#include "ombrix/windows/lowercase.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <vector>

#include "kernel/base/utf8.h"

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
  const std::size_t length = quill::util::Utf8SequenceLength(text.substr(at));
  const auto lead = static_cast<unsigned char>(text[at]);
  if (length == 0) return {lead, 1, false};
  char32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[at + k]) & 0x3F);
  return {code, length, true};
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
      quill::util::AppendUtf8(out, after_cased && !before_cased ? 0x03C2 : 0x03C3);
      continue;
    }
    auto longer = std::find_if(std::begin(kLongerLowerMappings), std::end(kLongerLowerMappings),
                               [&](const LongerLowerMapping& m) { return m.from == unit.code; });
    if (longer != std::end(kLongerLowerMappings)) {
      for (int k = 0; k < longer->count; ++k) quill::util::AppendUtf8(out, longer->to[k]);
      continue;
    }
    quill::util::AppendUtf8(out, SimpleLower(unit.code).value_or(unit.code));
  }
  return out;
}

}  // namespace ombrix::windows
