#pragma once
// Fixtures of the reader's tests: a temporary directory, certificates made at test start, and the
// records logged under the reader's categories.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "applib/logger/recording_logger.h"
#include "applib/nativecerts/logging.h"
#include "applib/network/tests/test_certificates.h"

namespace app::nativecerts::testing {

using network::testing::KeyAndCert;
using network::testing::makeCertificate;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nativecerts-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code code;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, code);
    for (auto it = std::filesystem::recursive_directory_iterator(path_, code);
         it != std::filesystem::recursive_directory_iterator(); it.increment(code)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   code);
    }
    std::filesystem::remove_all(path_, code);
  }
  const std::filesystem::path& path() const { return path_; }
  // Writes `text` at `relative`, making its directories.
  std::filesystem::path write(const std::string& relative, const std::string& text) const {
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

 private:
  std::filesystem::path path_;
};

inline std::string derOf(X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

// One PEM block holding `der` on a single Base64 line.
inline std::string pemOfDer(const std::string& der) {
  std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                                     reinterpret_cast<const unsigned char*>(der.data()), static_cast<int>(der.size()));
  base64.resize(static_cast<size_t>(length));
  return "-----BEGIN CERTIFICATE-----\n" + base64 + "\n-----END CERTIFICATE-----\n";
}

// A self-signed certificate whose EC public key lies off its curve: OpenSSL refuses the key, GnuTLS
// reads it.
inline std::string offCurveCertificateDer() {
  auto der = derOf(makeCertificate("Off Curve", nullptr).cert.get());
  const std::string marker("\x03\x42\x00\x04", 4);  // the BIT STRING of an uncompressed P-256 point
  const auto at = der.find(marker);
  der[at + 40] = static_cast<char>(der[at + 40] ^ 1);
  return der;
}

// Records what the reader logs, with FINE on or off for the test's duration.
class LogCapture {
 public:
  explicit LogCapture(bool fine = true)
      : recording_(std::make_shared<logger::RecordingLogger>()),
        handle_(logger::Companion::instance()->setGlobalDelegate(recording_)) {
    setFineLoggingEnabled(fine);
  }
  ~LogCapture() { setFineLoggingEnabled(false); }

  // The messages at `level` logged under the category ending in `suffix`.
  std::vector<std::string> messages(logger::Level level, const std::string& suffix = "") {
    std::lock_guard lock(recording_->mutex);
    std::vector<std::string> out;
    for (const auto& record : recording_->records) {
      if (record.level != level) continue;
      if (!suffix.empty() && (record.tags.empty() || !record.tags.back().ends_with(suffix))) continue;
      out.push_back(record.message.value_or(""));
    }
    return out;
  }
  std::vector<std::string> fine(const std::string& suffix = "") { return messages(logger::Level::DEBUG, suffix); }
  std::vector<std::string> warnings(const std::string& suffix = "") { return messages(logger::Level::WARN, suffix); }

 private:
  std::shared_ptr<logger::RecordingLogger> recording_;
  logger::DelegateHandle handle_;
};

inline bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace app::nativecerts::testing
