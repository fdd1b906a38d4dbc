#pragma once
// Processes of local applications that reported themselves, as in-memory entities keyed by process id
// (never saved). Each process type declares its own unique "pid".

#include "kernel/tendrildb/attributes.h"
#include "kernel/tendrildb/change.h"

#include <memory>
#include <string>
#include <vector>

namespace app::daemon::applications {

class ApplicationProcessEntity : public tendrildb::Entity {
 public:
  explicit ApplicationProcessEntity(tendrildb::EID eid) : eid_(eid) {}
  tendrildb::EID eid() const override { return eid_; }

  class Type : public tendrildb::EntityType {
   public:
    Type(std::string ident, std::string module, Reify reify);
    const tendrildb::RequiredAttr<int64_t>& pid;  // transient, unique within the type
  };
  const Type& getType() const;
  int64_t getPid() const;

  // Every registered process type, in the database's order; every entity of them, type after type.
  static std::vector<const Type*> processTypes();
  static std::vector<std::shared_ptr<const ApplicationProcessEntity>> all();

 private:
  tendrildb::EID eid_;
};

// The application manager's processes.
class SatchelAppProcess final : public ApplicationProcessEntity {
 public:
  using ApplicationProcessEntity::ApplicationProcessEntity;
  std::string Text() const override { return "SatchelAppProcess(" + std::to_string(eid()) + ")"; }
  // "app.daemon.applications.SatchelAppProcess"
  static const Type& type();
  // The entity of the pid, created when absent.
  static std::shared_ptr<const SatchelAppProcess> register_(const tendrildb::ChangeScope& scope, int64_t pid);
  static std::shared_ptr<const SatchelAppProcess> getAny();
};

}  // namespace app::daemon::applications
