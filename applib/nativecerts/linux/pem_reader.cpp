#include "applib/nativecerts/linux/pem_reader.h"

#include <array>
#include <iterator>

#include "applib/nativecerts/internal_utils.h"
#include "kernel/base/errors.h"

namespace app::nativecerts {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

std::string_view trim(std::string_view line) {
  while (!line.empty() && static_cast<unsigned char>(line.front()) <= 0x20) line.remove_prefix(1);
  while (!line.empty() && static_cast<unsigned char>(line.back()) <= 0x20) line.remove_suffix(1);
  return line;
}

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

Certificate CertificateCache::parse(std::string_view der) {
  const std::string key(der);
  if (const auto found = parsed_.find(key); found != parsed_.end()) return found->second;
  auto certificate = parseCertificate(der);
  parsed_.emplace(key, certificate);
  return certificate;
}

std::vector<Certificate> readPemBundle(std::string_view text, std::string_view sourceName, CertificateCache* cache) {
  std::vector<Certificate> certificates;
  std::string block;
  bool inBlock = false;
  size_t lineCount = 0;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find_first_of("\r\n", at);
    const std::string_view raw = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (end == std::string_view::npos) {
      at = text.size();
    } else {
      at = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }
    ++lineCount;
    const std::string_view line = trim(raw);
    if (!inBlock) {
      if (line == kBegin) {
        inBlock = true;
        block.clear();
      }
    } else if (line == kEnd) {
      inBlock = false;
      const auto der = decodeBase64(block);
      certificates.push_back(cache ? cache->parse(der) : parseCertificate(der));
    } else {
      block += line;
    }
  }
  if (inBlock) {
    throw quill::util::IllegalStateException("Non-closed '" + std::string(kBegin) + "' block at line " +
                                             std::to_string(lineCount) + " : " + std::string(sourceName));
  }
  return certificates;
}

std::vector<Certificate> readPemBundle(std::istream& input, std::string_view sourceName) {
  std::string text{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
  if (input.bad()) throw quill::util::IOException("Cannot read " + std::string(sourceName));
  return readPemBundle(std::string_view(text), sourceName);
}

}  // namespace app::nativecerts
