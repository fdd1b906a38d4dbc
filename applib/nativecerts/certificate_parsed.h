#pragma once
// The parser-specific half of a Certificate, for the two parsers' files.

#include <string>

#include "applib/nativecerts/certificate.h"

namespace app::nativecerts {

class Certificate::Parsed {
 public:
  explicit Parsed(std::string der) : der_(std::move(der)) {}
  virtual ~Parsed() = default;
  virtual std::string subjectName() const = 0;
  virtual std::string issuerName() const = 0;
  virtual bool isSelfSigned() const = 0;
  const std::string& der() const { return der_; }
  network::X509Ptr openssl;

 private:
  std::string der_;
};

}  // namespace app::nativecerts
