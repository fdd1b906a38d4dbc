#include "daemon/apps/process/process_entities.h"

#include "daemon/entities/domain/entity_types.h"
#include "kernel/tendrildb/entity_access.h"

namespace app::daemon::applications {

ApplicationProcessEntity::Type::Type(std::string ident, std::string module, Reify reify)
    : EntityType(std::move(ident), std::move(module), std::move(reify)),
      pid(requiredTransient<int64_t>("pid", tendrildb::Indexing::UNIQUE)) {}

const ApplicationProcessEntity::Type& ApplicationProcessEntity::getType() const {
  return app::entities::ownTypeAs<Type>(*this, "a process type");
}

int64_t ApplicationProcessEntity::getPid() const { return getType().pid.getValue(*this); }

std::vector<const ApplicationProcessEntity::Type*> ApplicationProcessEntity::processTypes() {
  return app::entities::registeredTypesOf<Type>();
}

std::vector<std::shared_ptr<const ApplicationProcessEntity>> ApplicationProcessEntity::all() {
  return app::entities::allOf<ApplicationProcessEntity, Type>();
}

const ApplicationProcessEntity::Type& SatchelAppProcess::type() {
  static const auto* t = new Type("app.daemon.applications.SatchelAppProcess", "app.daemon.applications",
                                  tendrildb::ReifyAs<SatchelAppProcess>());
  return *t;
}

std::shared_ptr<const SatchelAppProcess> SatchelAppProcess::register_(const tendrildb::ChangeScope& scope, int64_t pid) {
  const auto& t = type();
  if (auto existing = tendrildb::EntityAttributeFuncs::entity(t.pid, tendrildb::Value(pid))) {
    return std::static_pointer_cast<const SatchelAppProcess>(existing);
  }
  return std::static_pointer_cast<const SatchelAppProcess>(t.new_(scope, [&](tendrildb::EntityBuilder::Target& b) { b.set(t.pid, pid); }));
}

std::shared_ptr<const SatchelAppProcess> SatchelAppProcess::getAny() {
  const auto entities = type().all();
  return entities.empty() ? nullptr : std::static_pointer_cast<const SatchelAppProcess>(entities.front());
}

}  // namespace app::daemon::applications
