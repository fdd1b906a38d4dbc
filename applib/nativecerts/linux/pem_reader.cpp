/*
 * Splits a PEM text into lines, gathers the Base64 between the markers, and turns each closed
 * block into a certificate. With a cache, decoded bytes go through CertificateCache, so a repeated
 * encoding is parsed once; without one they go straight to parseCertificate. The stream overload
 * reads its input into a string and delegates.
 */
#include "applib/nativecerts/linux/pem_reader.h"

#include <array>
#include <iterator>

#include "applib/nativecerts/internal_utils.h"
#include "applib/text/base64.h"
#include "kernel/base/errors.h"

namespace app::nativecerts {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// Strips spaces and control characters at both ends, so an indented marker still matches.
std::string_view trim(std::string_view line) {
  while (!line.empty() && static_cast<unsigned char>(line.front()) <= 0x20) line.remove_prefix(1);
  while (!line.empty() && static_cast<unsigned char>(line.back()) <= 0x20) line.remove_suffix(1);
  return line;
}

}  // namespace

Certificate CertificateCache::parse(std::string_view der) {
  const std::string key(der);
  if (const auto found = parsed_.find(key); found != parsed_.end()) return found->second;
  // A failure leaves no entry, so the same bad encoding is parsed again when it next appears.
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
      // Takes "\r\n" as one line end, which keeps lineCount right: in "a\r\nb" the break is at 1
      // and the next line starts at 3. A lone "\r" or "\n" advances by one.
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
      const auto der = app::text::decodeBase64(block);
      certificates.push_back(cache ? cache->parse(der) : parseCertificate(der));
    } else {
      // Everything up to the end marker is content, even a second begin marker.
      block += line;
    }
  }
  if (inBlock) {
    // lineCount is by now the number of the text's last line, not of the line that opened the
    // block.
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
