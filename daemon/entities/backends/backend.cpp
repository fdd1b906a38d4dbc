#include "daemon/entities/backends/backend.h"

#include "kernel/base/errors.h"

namespace app::keychain {

std::optional<std::string> UnavailableBackend::getPassword(const std::string&, const std::string&) {
  throw quill::util::IllegalStateException("The backend " + name_ + " is not available.");
}

void UnavailableBackend::setPassword(const std::string&, const std::string&, const std::string&) {
  throw quill::util::IllegalStateException("The backend " + name_ + " is not available.");
}

KeychainBackendWithFallback::KeychainBackendWithFallback(KeychainBackendPtr primary, KeychainBackendPtr readFallback)
    : primary_(std::move(primary)), readFallback_(std::move(readFallback)) {
  if (!primary_) throw quill::util::IllegalArgumentException("primary");
  if (!readFallback_) throw quill::util::IllegalArgumentException("readFallback");
}

std::optional<std::string> KeychainBackendWithFallback::getPassword(const std::string& service, const std::string& account) {
  if (auto found = primary_->getPassword(service, account)) return found;
  return readFallback_->getPassword(service, account);
}

void KeychainBackendWithFallback::setPassword(const std::string& service, const std::string& account, const std::string& password) {
  primary_->setPassword(service, account, password);
  if (password.empty()) readFallback_->setPassword(service, account, "");
}

}  // namespace app::keychain
