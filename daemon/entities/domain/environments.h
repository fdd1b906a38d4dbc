#pragma once
// Environments (the local machine, or a remote host) and the providers they come from, as durable
// entities of the daemon's snapshot. Concrete environment kinds build their type on
// EnvironmentEntity::Type; the local machine's kind lives here.

#include "daemon/entities/ids/typed_ids.h"
#include "kernel/durable/durable.h"
#include "kernel/tendrildb/change.h"

#include <memory>
#include <string>
#include <vector>

namespace app::environments {

using app::ids::EnvironmentIdPtr;
using app::ids::ProviderIdPtr;
using tendrildb::ChangeScope;
using tendrildb::EID;

// The storage key of the daemon's snapshot, StorageKey(storage=velmorad), as an attribute value.
quill::kernel::StorageKeyPtr daemonStorageKey();

class ProviderEntity final : public tendrildb::Entity {
 public:
  explicit ProviderEntity(EID eid) : eid_(eid) {}
  EID eid() const override { return eid_; }
  std::string Text() const override { return "ProviderEntity(" + std::to_string(eid_) + ")"; }

  ProviderIdPtr id() const;
  std::string name() const;

  class Type final : public quill::kernel::DurableEntityType {
   public:
    Type();
    const tendrildb::RequiredAttr<ProviderIdPtr>& id;
    const tendrildb::RequiredAttr<std::string>& name;
  };
  // "com.velmora.app.environments.ProviderEntity"
  static const Type& type();
  // Upsert on the unique id: the name given last wins.
  static std::shared_ptr<const ProviderEntity> upsert(const ChangeScope& scope, const ProviderIdPtr& id, const std::string& name);

 private:
  EID eid_;
};
using ProviderPtr = std::shared_ptr<const ProviderEntity>;

class EnvironmentEntity : public tendrildb::Entity {
 public:
  // The base of every environment kind's type: "id" (unique, a fresh version 7 id by default), "name"
  // and the required reference "provider" (retracting the provider retracts the environment).
  class Type : public quill::kernel::DurableEntityType {
   public:
    Type(std::string ident, Reify factory);
    const tendrildb::RequiredAttr<EnvironmentIdPtr>& id;
    const tendrildb::RequiredAttr<std::string>& name;
    const tendrildb::RequiredAttr<ProviderPtr>& provider;

    // Sets "name", "provider" and the daemon's storage key in the builder of a new environment.
    void fill(const ChangeScope& scope, tendrildb::EntityBuilder::Target& builder, const std::string& name,
              const ProviderPtr& provider) const;
  };

  explicit EnvironmentEntity(EID eid) : eid_(eid) {}
  EID eid() const override { return eid_; }

  // The entity's own type, which must be an environment type.
  const Type& type() const;
  EnvironmentIdPtr id() const;
  std::string name() const;
  ProviderPtr provider() const;

  // Every registered environment type of the thread's database, in the engine's order.
  static std::vector<const Type*> getEnvironmentTypes();
  // The environments of each type, type after type.
  static std::vector<std::shared_ptr<const EnvironmentEntity>> all();

 private:
  EID eid_;
};
using EnvironmentPtr = std::shared_ptr<const EnvironmentEntity>;

class LocalEnvironmentEntity final : public EnvironmentEntity {
 public:
  using EnvironmentEntity::EnvironmentEntity;
  std::string Text() const override { return "LocalEnvironmentEntity(" + std::to_string(eid()) + ")"; }

  // "com.velmora.app.environments.LocalEnvironmentEntity.Companion"
  static const Type& type();
  // The provider "local" named "Local" (renamed back on every call), and the one local environment,
  // created with the name "Local" when there is none and otherwise returned untouched.
  static std::shared_ptr<const LocalEnvironmentEntity> upsert(const ChangeScope& scope);
};

// The types of this file, for the daemon's registration.
void registerEnvironmentTypes(const ChangeScope& scope);

}  // namespace app::environments
