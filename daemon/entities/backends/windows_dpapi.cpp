#include "daemon/entities/backends/windows_dpapi.h"

#include "applib/logger/logger.h"
#include "daemon/core/snapshot/snapshot_file.h"
#include "daemon/entities/backends/private_files.h"
#include "kernel/base/errors.h"
#include "kernel/base/native_text.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace app::keychain {

namespace fs = std::filesystem;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("com.velmora.keychain.WindowsDpapiBackend");
  return logger;
}

// The record CredStore: exactly {"credentials": {service: {account: text}}}.
std::map<std::pair<std::string, std::string>, std::string> decodeStore(const std::string& text) {
  const auto document = nlohmann::json::parse(text);
  if (!document.is_object() || document.size() != 1 || !document.contains("credentials") || !document["credentials"].is_object()) {
    throw quill::util::IllegalArgumentException("Not a credential store");
  }
  std::map<std::pair<std::string, std::string>, std::string> out;
  for (const auto& [service, accounts] : document["credentials"].items()) {
    if (!accounts.is_object()) throw quill::util::IllegalArgumentException("Not a credential store");
    for (const auto& [account, value] : accounts.items()) {
      if (!value.is_string()) throw quill::util::IllegalArgumentException("Not a credential store");
      out[{service, account}] = value.get<std::string>();
    }
  }
  return out;
}

}  // namespace

std::string Base64Funcs::encode(const std::vector<uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::vector<uint8_t> Base64Funcs::decode(const std::string& text) {
  if (text.size() % 4 != 0) throw quill::util::IllegalArgumentException("Not base64 text");
  std::vector<uint8_t> out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) throw quill::util::IllegalArgumentException("Not base64 text");
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

WindowsDpapiBackend::WindowsDpapiBackend(const std::filesystem::path& dataDirectory, std::shared_ptr<DataProtection> protection,
                                         DpapiSettings settings)
    : dataDirectory_(dataDirectory),
      storeFile_(dataDirectory / "keystore.json"),
      protection_(std::move(protection)),
      settings_(std::move(settings)) {
  auto reading = readStore();
  if (reading.failed) {
    unread_ = !setUnreadStoreAside();
  } else if (reading.entries) {
    cache_ = std::move(*reading.entries);
  }
}

WindowsDpapiBackend::Reading WindowsDpapiBackend::readStore() const {
  std::optional<std::string> text;
  try {
    text = readFileIfExists(storeFile_);
  } catch (...) {
    log()->error("Failed to read keychain store json at " + quill::util::Utf8OfPath(storeFile_), std::current_exception());
    return {std::nullopt, true};
  }
  if (!text) return {};
  try {
    return {decodeStore(*text), false};
  } catch (...) {
    log()->error("Failed to decode keychain store json at " + quill::util::Utf8OfPath(storeFile_));
    return {std::nullopt, true};
  }
}

bool WindowsDpapiBackend::setUnreadStoreAside() const {
  if (const auto kept = app::daemon::tendril::SnapshotFileFuncs::moveAside(storeFile_)) {
    log()->error("The unreadable keychain store json is kept as " + quill::util::Utf8OfPath(*kept) + "; a new store starts beside it");
    return true;
  }
  std::error_code code;
  if (!fs::exists(storeFile_, code) && !code) return true;
  log()->error("The unreadable keychain store json at " + quill::util::Utf8OfPath(storeFile_) +
               " cannot be moved aside; nothing is written over it");
  return false;
}

void WindowsDpapiBackend::settleUnreadStore() {
  auto reading = readStore();
  if (!reading.failed) {
    std::lock_guard lock(cacheMutex_);
    Entries merged = reading.entries.value_or(Entries{});
    for (const auto& [key, text] : changesSinceStart_) {
      if (text) {
        merged[key] = *text;
      } else {
        merged.erase(key);
      }
    }
    cache_ = std::move(merged);
  } else if (!setUnreadStoreAside()) {
    throw quill::util::IOException("Cannot write the keychain store json over the unread one at " + quill::util::Utf8OfPath(storeFile_));
  }
  std::lock_guard lock(cacheMutex_);
  unread_ = false;
  changesSinceStart_.clear();
}

void WindowsDpapiBackend::writeStore() {
  std::lock_guard store(storeMutex_);
  bool unread = false;
  {
    std::lock_guard lock(cacheMutex_);
    unread = unread_;
  }
  if (unread) settleUnreadStore();
  nlohmann::json credentials = nlohmann::json::object();
  {
    std::lock_guard lock(cacheMutex_);
    for (const auto& [key, text] : cache_) credentials[key.first][key.second] = text;
  }
  const nlohmann::json document = {{"credentials", credentials}};
  writePrivateFile(storeFile_, document.dump(4));
}

std::optional<std::string> WindowsDpapiBackend::getPassword(const std::string& service, const std::string& account) {
  std::string text;
  {
    std::lock_guard lock(cacheMutex_);
    const auto found = cache_.find({service, account});
    if (found == cache_.end()) return std::nullopt;
    text = found->second;
  }
  const auto clear = protection_->unprotect(Base64Funcs::decode(text), entropy());
  return std::string(clear.begin(), clear.end());
}

void WindowsDpapiBackend::setPassword(const std::string& service, const std::string& account, const std::string& password) {
  std::optional<std::string> text;
  if (!password.empty()) {
    const std::vector<uint8_t> clear(password.begin(), password.end());
    text = Base64Funcs::encode(protection_->protect(clear, entropy()));
  }
  {
    std::lock_guard lock(cacheMutex_);
    if (text) {
      cache_[{service, account}] = *text;
    } else {
      cache_.erase({service, account});
    }
    if (unread_) changesSinceStart_[{service, account}] = text;
  }
  writeStore();
}

#if !defined(_WIN32)
std::shared_ptr<DataProtection> DataProtection::native() { throw quill::util::IllegalStateException("DPAPI exists on Windows only"); }
#endif

}  // namespace app::keychain
