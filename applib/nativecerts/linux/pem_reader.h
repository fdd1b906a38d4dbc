#pragma once
// Reads every "-----BEGIN CERTIFICATE-----" block of a PEM text, in order, ignoring the text around
// the blocks. Strict inside a block: one block that does not decode or parse fails the whole read.

#include <istream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "applib/nativecerts/certificate.h"

namespace app::nativecerts {

// Parses each distinct encoding once during one read of many files (the same certificate stands in a
// bundle, in its own file and behind links).
class CertificateCache {
 public:
  Certificate parse(std::string_view der);

 private:
  std::unordered_map<std::string, Certificate> parsed_;
};

// Fails with IllegalStateException for a block left open at the end ("... at line N : source"),
// IllegalArgumentException for bad Base64, CertificateParsingException for a block that is no
// certificate; read errors of the stream pass out.
std::vector<Certificate> readPemBundle(std::istream& input, std::string_view sourceName);
std::vector<Certificate> readPemBundle(std::string_view text, std::string_view sourceName,
                                       CertificateCache* cache = nullptr);

}  // namespace app::nativecerts
