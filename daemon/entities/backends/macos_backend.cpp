#include "daemon/entities/backends/macos_backend.h"

#include "applib/logger/logger.h"
#include "kernel/base/errors.h"

namespace app::keychain {

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("com.velmora.keychain.MacosKeychainBackend");
  return logger;
}

class Unimplemented final : public MacOsKeychainLibrary {
 public:
  int32_t findGenericPassword(const std::string&, const std::string&, std::optional<std::string>*, Item*) override {
    return kErrSecUnimplemented;
  }
  int32_t addGenericPassword(const std::string&, const std::string&, const std::string&) override { return kErrSecUnimplemented; }
  int32_t itemModifyContent(const Item&, uint32_t, const std::string&, const std::string&) override { return kErrSecUnimplemented; }
  int32_t itemDelete(const Item&) override { return kErrSecUnimplemented; }
};

std::shared_ptr<MacOsKeychainLibrary> loadOrReplace() {
  try {
    return MacOsKeychainLibrary::load();
  } catch (...) {
    log()->error("Failed to load Security Framework", std::current_exception());
    return unimplementedKeychainLibrary();
  }
}

}  // namespace

std::shared_ptr<MacOsKeychainLibrary> unimplementedKeychainLibrary() { return std::make_shared<Unimplemented>(); }

#if !defined(__APPLE__)
std::shared_ptr<MacOsKeychainLibrary> MacOsKeychainLibrary::load() {
  throw quill::util::IllegalStateException("The Security framework exists on macOS only");
}
#endif

MacosKeychainBackend::MacosKeychainBackend(bool onMacos) : MacosKeychainBackend(loadOrReplace(), onMacos) {}

MacosKeychainBackend::MacosKeychainBackend(std::shared_ptr<MacOsKeychainLibrary> library, bool onMacos)
    : library_(std::move(library)), onMacos_(onMacos) {}

int32_t MacosKeychainBackend::checkForError(const std::string& operation, int32_t status) {
  if (status != 0 && status != kErrSecItemNotFound) log()->error(operation + ": " + std::to_string(status));
  return status;
}

std::optional<std::string> MacosKeychainBackend::getPassword(const std::string& service, const std::string& account) {
  std::optional<std::string> password;
  MacOsKeychainLibrary::Item item;
  if (checkForError("find", library_->findGenericPassword(service, account, &password, &item)) != 0) return std::nullopt;
  return password;
}

void MacosKeychainBackend::setPassword(const std::string& service, const std::string& account, const std::string& password) {
  MacOsKeychainLibrary::Item item;
  if (password.empty()) {
    checkForError("find (for delete)", library_->findGenericPassword(service, account, nullptr, &item));
    if (item) checkForError("delete", library_->itemDelete(item));
    return;
  }
  checkForError("find (for save)", library_->findGenericPassword(service, account, nullptr, &item));
  if (item) {
    checkForError("save (update)", library_->itemModifyContent(item, kAccountAttributeTag, account, password));
  } else {
    checkForError("save (new)", library_->addGenericPassword(service, account, password));
  }
  log()->debug("Credentials for (" + service + ", " + account + ") successfully set");
}

}  // namespace app::keychain
