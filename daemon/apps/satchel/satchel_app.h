#pragma once
// Where the application manager is installed: one durable record, filled by its own report or, at
// start-up, by the operating system's locator when no recorded directory exists any more.

#include "daemon/apps/satchel_locator.h"
#include "kernel/durable/durable.h"
#include "kernel/runtime/task.h"
#include "kernel/tendrildb/change.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace app::daemon::applications::satchel {

class SatchelApp final : public tendrildb::Entity {
 public:
  explicit SatchelApp(tendrildb::EID eid) : eid_(eid) {}
  tendrildb::EID eid() const override { return eid_; }
  std::string Text() const override { return "SatchelApp(" + std::to_string(eid_) + ")"; }

  class Type final : public quill::kernel::DurableEntityType {
   public:
    Type();
    const tendrildb::RequiredAttr<std::string>& installDirectory;  // "install_directory"
  };
  // "app.daemon.applications.VelmoraApp"
  static const Type& type();

  std::string installDirectory() const;

  // The single record; none when there is none or there are several.
  static std::shared_ptr<const SatchelApp> getOrNull();
  // The recorded directory when it exists, links followed.
  static std::optional<std::filesystem::path> appDirectory();
  // Inside a change: creates the record or moves it to `directory`.
  static void createOrUpdate(const tendrildb::ChangeScope& scope, const std::string& directory);

 private:
  tendrildb::EID eid_;
};

struct SystemSatchelAppLocatorFuncs {
  // Keeps an existing recorded directory; otherwise asks the locator and records what it finds.
  static quill::runtime::Task<void> lookForAppInstallationPath(const SystemSatchelAppLocator& locator);
};

}  // namespace app::daemon::applications::satchel
