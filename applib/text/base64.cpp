#include "applib/text/base64.h"

#include "kernel/base/errors.h"

#include <cstdint>
#include <string>

namespace app::text {
namespace {

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

[[noreturn]] void illegalCharacter(unsigned char c, size_t index) {
  throw quill::util::IllegalArgumentException("Illegal base64 character " + std::to_string(c) + " at index " +
                                              std::to_string(index));
}

}  // namespace

std::string decodeBase64(std::string_view text) {
  size_t length = text.size();
  size_t padding = 0;
  while (length > 0 && text[length - 1] == '=' && padding < 2) {
    --length;
    ++padding;
  }
  if (padding > 0 && (length + padding) % 4 != 0) {
    throw quill::util::IllegalArgumentException("Input byte array has incorrect ending byte at " +
                                                std::to_string(length));
  }
  if (length % 4 == 1) {
    throw quill::util::IllegalArgumentException("Last unit does not have enough valid bits");
  }
  std::string out;
  out.reserve(length * 3 / 4);
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < length; ++i) {
    const int value = base64Value(text[i]);
    if (value < 0) illegalCharacter(static_cast<unsigned char>(text[i]), i);
    bits = (bits << 6) | static_cast<uint32_t>(value);
    if (++count == 4) {
      out += static_cast<char>(bits >> 16);
      out += static_cast<char>(bits >> 8);
      out += static_cast<char>(bits);
      bits = 0;
      count = 0;
    }
  }
  if (count == 2) {
    out += static_cast<char>(bits >> 4);
  } else if (count == 3) {
    out += static_cast<char>(bits >> 10);
    out += static_cast<char>(bits >> 2);
  }
  return out;
}

}  // namespace app::text
