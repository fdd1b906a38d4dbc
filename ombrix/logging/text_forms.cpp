#include "ombrix/logging/text_forms.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>

#include "kernel/base/utf8.h"

namespace ombrix::logging {
namespace {

struct Decoded {
  uint32_t code_point;
  size_t length;
};

// The code point at `at`, or nothing when the bytes there are not valid UTF-8.
std::optional<Decoded> DecodeUtf8(std::string_view text, size_t at) {
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  const size_t length = quill::util::Utf8SequenceLength(text.substr(at));
  if (length == 0) return std::nullopt;
  uint32_t cp = static_cast<unsigned char>(text[at]) & kLeadBits[length];
  for (size_t i = 1; i < length; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return Decoded{cp, length};
}

struct CodePointRange {
  uint32_t first, last;
};

constexpr CodePointRange kEscapedRanges[] = {
#include "ombrix/logging/escaped_code_points.inc"
};

// Whether a text form writes `cp` as an escape rather than as itself.
bool IsEscaped(uint32_t cp) {
  const auto* end = std::end(kEscapedRanges);
  const auto* range = std::upper_bound(std::begin(kEscapedRanges), end, cp,
                                       [](uint32_t value, const CodePointRange& r) { return value < r.first; });
  return range != std::begin(kEscapedRanges) && cp <= std::prev(range)->last;
}

}  // namespace

bool IsValidUtf8(std::string_view text) { return quill::util::IsValidUtf8(text); }

std::string DebugQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const auto decoded = DecodeUtf8(text, i);
    if (!decoded) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const uint32_t cp = decoded->code_point;
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (IsEscaped(cp)) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          out.append(text.substr(i, decoded->length));
        }
    }
    i += decoded->length;
  }
  out += '"';
  return out;
}

std::string EscapeMessage(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case 0x07: out += "\\x07"; continue;
      case 0x08: out += "\\x08"; continue;
      case 0x0C: out += "\\x0c"; continue;
      case 0x1B: out += "\\x1b"; continue;
      case 0x7F: out += "\\x7f"; continue;
      default: break;
    }
    // C1 controls U+0080..U+009F are the two bytes C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += fmt::format("\\u{{{:x}}}", next);
        ++i;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string OsErrorText(int error_number) {
  char buffer[256];
#ifdef _WIN32
  strerror_s(buffer, sizeof buffer, error_number);
  const char* description = buffer;
#else
  const char* description = strerror_r(error_number, buffer, sizeof buffer);
#endif
  return fmt::format("{} (os error {})", description, error_number);
}

std::string LossyUtf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char lead = byte(i);
    std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                     : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
    // The range of the second byte depends on the lead (no overlong forms, surrogates or values
    // above U+10FFFF); the others are 80..BF. The longest valid prefix of a broken sequence is one
    // replacement, as is a byte that starts none.
    unsigned char low = 0x80, high = 0xBF;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    std::size_t good = length == 0 ? 0 : 1;
    while (good < length && i + good < bytes.size()) {
      unsigned char next = byte(i + good);
      bool fits = good == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
      if (!fits) break;
      ++good;
    }
    if (length != 0 && good == length) {
      text.append(bytes.substr(i, length));
    } else {
      text += "\xEF\xBF\xBD";
    }
    i += std::max<std::size_t>(good, 1);
  }
  return text;
}

}  // namespace ombrix::logging
