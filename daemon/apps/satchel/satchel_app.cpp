#include "daemon/apps/satchel/satchel_app.h"

#include "applib/logger/logger.h"
#include "daemon/apps/applications.h"
#include "daemon/entities/domain/environments.h"
#include "kernel/base/native_text.h"
#include "kernel/transactor/change_funcs.h"
#include "kernel/tendrildb/entity_access.h"

namespace app::daemon::applications::satchel {

namespace rt = quill::runtime;

namespace {

const std::shared_ptr<app::logger::TaggedLogger>& log() {
  static const auto logger = app::logger::taggedLogger("SystemSatchelAppLocator");
  return logger;
}

}  // namespace

SatchelApp::Type::Type()
    : DurableEntityType("app.daemon.applications.VelmoraApp", "app.daemon.applications.satchel", tendrildb::ReifyAs<SatchelApp>()),
      installDirectory(requiredValue<std::string>("install_directory", quill::util::serialization::StringSerializer())) {}

const SatchelApp::Type& SatchelApp::type() {
  static const auto* t = new Type();
  return *t;
}

std::string SatchelApp::installDirectory() const { return type().installDirectory.getValue(*this); }

std::shared_ptr<const SatchelApp> SatchelApp::getOrNull() {
  const auto all = type().all();
  if (all.size() != 1) return nullptr;
  return std::static_pointer_cast<const SatchelApp>(*all.begin());
}

std::optional<std::filesystem::path> SatchelApp::appDirectory() {
  const auto app = getOrNull();
  if (!app) return std::nullopt;
  const std::filesystem::path directory = quill::util::PathOfUtf8(app->installDirectory());
  if (!existsFollowingLinks(directory)) return std::nullopt;
  return directory;
}

void SatchelApp::createOrUpdate(const tendrildb::ChangeScope& scope, const std::string& directory) {
  const auto& t = type();
  if (const auto existing = getOrNull()) {
    tendrildb::ChangeScopeFuncs::set(scope, *existing, t.installDirectory, directory);
    return;
  }
  t.new_(scope, [&](tendrildb::EntityBuilder::Target& b) {
    b.set(t.installDirectory, directory);
    b.set(quill::kernel::Durable().StorageKeyAttr,
          std::optional<quill::kernel::StorageKeyPtr>(app::environments::daemonStorageKey()));
  });
}

rt::Task<void> SystemSatchelAppLocatorFuncs::lookForAppInstallationPath(const SystemSatchelAppLocator& locator) {
  if (const auto installed = SatchelApp::appDirectory()) {
    log()->info("App installed at: " + quill::util::Utf8OfPath(*installed));
    co_return;
  }
  log()->debug("Looking for app installation path...");
  const auto found = locator.findSatchelApp();
  if (!found) {
    log()->debug("No known app installation");
    co_return;
  }
  const std::string directory = quill::util::Utf8OfPath(*found);
  log()->info("Discovered app installation at '" + directory + "'");
  auto record = [&directory](const tendrildb::ChangeScope& scope) { SatchelApp::createOrUpdate(scope, directory); };
  co_await quill::kernel::ChangeFuncs::change(record);
}

}  // namespace app::daemon::applications::satchel
