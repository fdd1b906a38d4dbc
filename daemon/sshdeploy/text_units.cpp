#include "daemon/sshdeploy/text_units.h"

#include "kernel/base/utf8.h"

#include <openssl/evp.h>

#include <cstdint>

namespace app::daemon::ssh::deploy {
namespace {

// One decoded character: its code point and its length in bytes. A byte that starts no complete
// sequence stands for itself.
struct Decoded {
  uint32_t codePoint;
  size_t length;
};

Decoded decodeAt(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  auto continuation = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto bits = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (c >= 0xF0 && c < 0xF8 && continuation(1) && continuation(2) && continuation(3)) {
    return {((c & 0x07u) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3), 4};
  }
  if (c >= 0xE0 && c < 0xF0 && continuation(1) && continuation(2)) return {((c & 0x0Fu) << 12) | (bits(1) << 6) | bits(2), 3};
  if (c >= 0xC0 && c < 0xE0 && continuation(1)) return {((c & 0x1Fu) << 6) | bits(1), 2};
  return {c, 1};
}

bool isUnicodeSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

size_t utf16Length(std::string_view utf8) {
  size_t units = 0;
  for (size_t i = 0; i < utf8.size();) {
    const Decoded d = decodeAt(utf8, i);
    units += d.codePoint >= 0x10000 ? 2 : 1;
    i += d.length;
  }
  return units;
}

std::string_view utf16Prefix(std::string_view utf8, size_t units) {
  size_t used = 0;
  size_t i = 0;
  while (i < utf8.size()) {
    const Decoded d = decodeAt(utf8, i);
    const size_t width = d.codePoint >= 0x10000 ? 2 : 1;
    if (used + width > units) break;
    used += width;
    i += d.length;
  }
  return utf8.substr(0, i);
}

std::string_view trimUnicode(std::string_view utf8) {
  size_t begin = 0;
  while (begin < utf8.size()) {
    const Decoded d = decodeAt(utf8, begin);
    if (!isUnicodeSpace(d.codePoint)) break;
    begin += d.length;
  }
  size_t end = begin;
  for (size_t i = begin; i < utf8.size();) {
    const Decoded d = decodeAt(utf8, i);
    i += d.length;
    if (!isUnicodeSpace(d.codePoint)) end = i;
  }
  return utf8.substr(begin, end - begin);
}

bool isBlankUnicode(std::string_view utf8) { return trimUnicode(utf8).empty(); }

std::string toUtf16Le(std::string_view utf8) {
  std::string out;
  auto unit = [&out](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  };
  for (size_t i = 0; i < utf8.size();) {
    const Decoded d = decodeAt(utf8, i);
    i += d.length;
    if (d.codePoint >= 0x10000) {
      const uint32_t v = d.codePoint - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(d.codePoint);
    }
  }
  return out;
}

std::string fromUtf16(std::string_view bytes, bool bigEndian) {
  std::string out;
  auto unitAt = [&](size_t i) -> uint32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return bigEndian ? (a << 8 | b) : (b << 8 | a);
  };
  size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const uint32_t u = unitAt(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
      const uint32_t low = unitAt(i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        quill::util::AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    quill::util::AppendUtf8(out, (u >= 0xD800 && u < 0xE000) ? 0xFFFD : u);
  }
  if (i < bytes.size()) quill::util::AppendUtf8(out, 0xFFFD);
  return out;
}

std::string base64Encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(length));
  return out;
}

}  // namespace app::daemon::ssh::deploy
