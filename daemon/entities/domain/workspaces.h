#pragma once
// Workspaces: places in an environment that the user opens in an IDE, as durable entities. Concrete
// workspace kinds build their type on WorkspaceEntity::Type; the lookups consult every registered one.

#include "daemon/entities/domain/environments.h"
#include "daemon/entities/ids/instant.h"

#include <optional>

namespace app::workspaces {

using app::environments::EnvironmentPtr;
using app::ids::Instant;
using app::ids::InstantPtr;
using app::ids::WorkspaceIdPtr;
using tendrildb::ChangeScope;
using tendrildb::EID;

// An icon's addresses for a light and a dark theme.
class Icon final : public tendrildb::ValueObject {
 public:
  Icon(std::optional<std::string> lightUrlString, std::optional<std::string> darkUrlString)
      : lightUrlString(std::move(lightUrlString)), darkUrlString(std::move(darkUrlString)) {}
  const std::optional<std::string> lightUrlString;
  const std::optional<std::string> darkUrlString;

  bool Equals(const tendrildb::ValueObject& other) const override;
  int32_t Hash() const override;
  // "Icon(lightUrlString=<light>, darkUrlString=<dark>)", an absent address as null.
  std::string Text() const override;
};
using IconPtr = std::shared_ptr<const Icon>;
// {"lightUrlString": .., "darkUrlString": ..}, both written (null when absent); a missing key is none.
std::shared_ptr<const tendrildb::Serializer<IconPtr>> IconSerializer();

class WorkspaceEntity : public tendrildb::Entity {
 public:
  class Type : public quill::kernel::DurableEntityType {
   public:
    Type(std::string ident, Reify factory);
    const tendrildb::RequiredAttr<WorkspaceIdPtr>& id;
    const tendrildb::RequiredAttr<std::string>& title;
    const tendrildb::RequiredAttr<std::string>& location;
    const tendrildb::OptionalAttr<InstantPtr>& lastModified;
    const tendrildb::RequiredAttr<EnvironmentPtr>& environment;
    const tendrildb::OptionalAttr<IconPtr>& icon;
    const tendrildb::OptionalAttr<bool>& favorite;
    const tendrildb::OptionalAttr<InstantPtr>& hidden;

    // Sets title, location, environment, lastModified and icon (none leaves one unset) and the daemon's
    // storage key; "id" takes its default.
    void fill(tendrildb::EntityBuilder::Target& builder, const std::string& title, const std::string& location,
              const EnvironmentPtr& environment, std::optional<Instant> lastModified, IconPtr icon) const;
  };

  explicit WorkspaceEntity(EID eid) : eid_(eid) {}
  EID eid() const override { return eid_; }

  const Type& type() const;
  WorkspaceIdPtr id() const;
  std::string title() const;
  std::string location() const;
  std::optional<Instant> lastModified() const;
  EnvironmentPtr environment() const;
  IconPtr icon() const;
  bool favorite() const;  // false when unset
  std::optional<Instant> hidden() const;

  void setFavorite(const ChangeScope& scope, bool favorite) const;
  // None removes the attribute.
  void setHidden(const ChangeScope& scope, std::optional<Instant> hidden) const;
  void setIcon(const ChangeScope& scope, IconPtr icon) const;
  // Moves the last-modified time forward only; a none changes nothing once a value is stored.
  void updateLastModified(const ChangeScope& scope, std::optional<Instant> instant) const;

  static std::vector<const Type*> getWorkspaceTypes();
  static std::vector<std::shared_ptr<const WorkspaceEntity>> all();
  static std::shared_ptr<const WorkspaceEntity> findById(const WorkspaceIdPtr& id);

 private:
  EID eid_;
};
using WorkspacePtr = std::shared_ptr<const WorkspaceEntity>;

}  // namespace app::workspaces
