#pragma once
// The reader's log categories: tags of applib's logger named after the class
// ("org.velmora.nativecerts.linux.LinuxTrustedCertificatesUtil"), at two levels: WARNING (the logger's
// WARN) for whatever loses certificates, FINE (its DEBUG) for progress and listings. Listings are
// built only while FINE is enabled.

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "applib/logger/logger.h"

namespace app::nativecerts {

// Off until the daemon's log configuration turns debug on.
bool fineEnabled();
void setFineLoggingEnabled(bool enabled);

class CategoryLog {
 public:
  explicit CategoryLog(std::string category) : logger_(logger::taggedLogger(std::move(category))) {}

  void fine(std::string message, std::exception_ptr cause = nullptr) const {
    logger_->debug(std::move(message), std::move(cause));
  }
  void warning(std::string message, std::exception_ptr cause = nullptr) const {
    logger_->warn(std::move(message), std::move(cause));
  }
  // Builds and logs the text only when FINE is enabled.
  template <class Build>
  void fineIfEnabled(Build&& build) const {
    if (fineEnabled()) fine(build());
  }

 private:
  std::shared_ptr<logger::TaggedLogger> logger_;
};

inline constexpr const char* kCategoryPrefix = "org.velmora.nativecerts.";

}  // namespace app::nativecerts
