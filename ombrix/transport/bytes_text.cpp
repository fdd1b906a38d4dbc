#include "ombrix/transport/bytes_text.h"

#include <algorithm>

namespace ombrix::transport {

static void AppendEscaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case 0: out += "\\0"; return;
    case 8: out += "\\b"; return;
    case 9: out += "\\t"; return;
    case 10: out += "\\n"; return;
    case 13: out += "\\r"; return;
    default: break;
  }
  if (c >= 0x20 && c <= 0x7E) {
    out += static_cast<char>(c);
  } else {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
}

std::string FormatBytesForLog(std::string_view bytes) {
  std::string out = "\"";
  std::size_t head = std::min<std::size_t>(bytes.size(), 64);
  for (std::size_t i = 0; i < head; ++i) AppendEscaped(out, static_cast<unsigned char>(bytes[i]));
  if (bytes.size() > 64) {
    std::string note = "[... " + std::to_string(bytes.size()) + " bytes total]";
    std::string rest;
    for (std::size_t i = 64; i + 1 < bytes.size(); ++i) AppendEscaped(rest, static_cast<unsigned char>(bytes[i]));
    if (rest.size() <= note.size()) {
      AppendEscaped(rest, static_cast<unsigned char>(bytes.back()));
      out += rest;
    } else {
      out += note;
    }
  }
  out += '"';
  return out;
}

}  // namespace ombrix::transport
