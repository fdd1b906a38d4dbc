#include "daemon/entities/domain/environments.h"

#include "daemon/core/snapshot/snapshot_storage.h"
#include "daemon/entities/domain/entity_types.h"
#include "daemon/entities/domain/ssh_environments.h"
#include "kernel/base/errors.h"

namespace app::environments {

using app::ids::EnvironmentId;
using app::ids::ProviderId;
using tendrildb::ChangeScopeFuncs;
using tendrildb::DefaultValue;
using tendrildb::EntityBuilder;
using tendrildb::Indexing;

quill::kernel::StorageKeyPtr daemonStorageKey() {
  // The daemon's key lives for the process: an alias without ownership.
  static const quill::kernel::StorageKeyPtr key(std::shared_ptr<const void>(),
                                                &app::daemon::tendril::SnapshotStorageFuncs::daemonStorageKey());
  return key;
}

// ---- providers ----

ProviderEntity::Type::Type()
    : DurableEntityType("com.velmora.app.environments.ProviderEntity", "", tendrildb::ReifyAs<ProviderEntity>()),
      id(requiredValue<ProviderIdPtr>("id", app::ids::ProviderIdSerializer(), Indexing::UNIQUE)),
      name(requiredValue<std::string>("name", quill::util::serialization::StringSerializer())) {}

const ProviderEntity::Type& ProviderEntity::type() {
  static const auto* type = new Type();
  return *type;
}

ProviderIdPtr ProviderEntity::id() const { return type().id.getValue(*this); }
std::string ProviderEntity::name() const { return type().name.getValue(*this); }

ProviderPtr ProviderEntity::upsert(const ChangeScope& scope, const ProviderIdPtr& id, const std::string& name) {
  if (!id) throw quill::util::IllegalArgumentException("id");
  const auto& t = type();
  const auto builder = EntityBuilder::of([&](EntityBuilder::Target& b) {
    b.set(t.name, name);
    b.set(quill::kernel::Durable().StorageKeyAttr, std::optional<quill::kernel::StorageKeyPtr>(daemonStorageKey()));
  });
  return std::static_pointer_cast<const ProviderEntity>(ChangeScopeFuncs::upsert(scope, t, t.id, id, *builder));
}

// ---- environments ----

EnvironmentEntity::Type::Type(std::string ident, Reify factory)
    : DurableEntityType(std::move(ident), "", std::move(factory)),
      id(requiredValue<EnvironmentIdPtr>("id", app::ids::UuidIdSerializer<app::ids::EnvironmentIdTag>::instance(),
                                         Indexing::UNIQUE,
                                         DefaultValue::of<EnvironmentIdPtr>([] { return EnvironmentId::random(); }))),
      name(requiredValue<std::string>("name", quill::util::serialization::StringSerializer())),
      provider(requiredRef<ProviderEntity>("provider")) {}

void EnvironmentEntity::Type::fill(const ChangeScope&, EntityBuilder::Target& builder, const std::string& environmentName,
                                   const ProviderPtr& environmentProvider) const {
  if (!environmentProvider) throw quill::util::IllegalArgumentException("provider");
  builder.set(name, environmentName);
  builder.set(provider, environmentProvider);
  builder.set(quill::kernel::Durable().StorageKeyAttr, std::optional<quill::kernel::StorageKeyPtr>(daemonStorageKey()));
}

const EnvironmentEntity::Type& EnvironmentEntity::type() const { return app::entities::ownTypeAs<Type>(*this, "an environment type"); }

EnvironmentIdPtr EnvironmentEntity::id() const { return type().id.getValue(*this); }
std::string EnvironmentEntity::name() const { return type().name.getValue(*this); }
ProviderPtr EnvironmentEntity::provider() const { return type().provider.getValue(*this); }

std::vector<const EnvironmentEntity::Type*> EnvironmentEntity::getEnvironmentTypes() { return app::entities::registeredTypesOf<Type>(); }

std::vector<EnvironmentPtr> EnvironmentEntity::all() { return app::entities::allOf<EnvironmentEntity, Type>(); }

// ---- the local machine ----

const EnvironmentEntity::Type& LocalEnvironmentEntity::type() {
  static const auto* type =
      new Type("com.velmora.app.environments.LocalEnvironmentEntity.Companion", tendrildb::ReifyAs<LocalEnvironmentEntity>());
  return *type;
}

std::shared_ptr<const LocalEnvironmentEntity> LocalEnvironmentEntity::upsert(const ChangeScope& scope) {
  const auto provider = ProviderEntity::upsert(scope, ProviderId::of("local"), "Local");
  if (auto existing = type().singleOrNull()) return std::static_pointer_cast<const LocalEnvironmentEntity>(existing);
  const auto created = type().new_(scope, [&](EntityBuilder::Target& b) { type().fill(scope, b, "Local", provider); });
  return std::static_pointer_cast<const LocalEnvironmentEntity>(created);
}

void registerEnvironmentTypes(const ChangeScope& scope) {
  scope.register_(ProviderEntity::type());
  scope.register_(LocalEnvironmentEntity::type());
  scope.register_(SshEnvironmentEntity::type());
}

}  // namespace app::environments
