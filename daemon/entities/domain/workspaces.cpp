#include "daemon/entities/domain/workspaces.h"

#include "daemon/entities/domain/entity_types.h"
#include "kernel/base/errors.h"

namespace app::workspaces {

using app::ids::InstantValue;
using app::ids::WorkspaceId;
using tendrildb::ChangeScopeFuncs;
using tendrildb::DefaultValue;
using tendrildb::EntityBuilder;
using tendrildb::Indexing;

namespace {

std::optional<Instant> instantOf(const std::optional<InstantPtr>& value) {
  if (!value || !*value) return std::nullopt;
  return (*value)->instant;
}

std::optional<InstantPtr> valueOf(const std::optional<Instant>& instant) {
  if (!instant) return std::nullopt;
  return InstantValue::of(*instant);
}

class IconSerializerImpl final : public tendrildb::Serializer<IconPtr> {
 public:
  quill::util::serialization::SerialDescriptor GetDescriptor() const override { return {"com.velmora.app.workspaces.Icon", "CLASS"}; }
  void Serialize(nlohmann::json& out, const IconPtr& icon) const override {
    out = nlohmann::json::object();
    out["lightUrlString"] = icon->lightUrlString ? nlohmann::json(*icon->lightUrlString) : nlohmann::json(nullptr);
    out["darkUrlString"] = icon->darkUrlString ? nlohmann::json(*icon->darkUrlString) : nlohmann::json(nullptr);
  }
  IconPtr Deserialize(const nlohmann::json& in) const override {
    if (!in.is_object()) throw quill::util::IllegalArgumentException("An icon is an object, not " + in.dump());
    const auto text = [&](const char* key) -> std::optional<std::string> {
      const auto found = in.find(key);
      if (found == in.end() || found->is_null()) return std::nullopt;
      return found->get<std::string>();
    };
    return std::make_shared<Icon>(text("lightUrlString"), text("darkUrlString"));
  }
};

}  // namespace

bool Icon::Equals(const tendrildb::ValueObject& other) const {
  const auto* that = dynamic_cast<const Icon*>(&other);
  return that && that->lightUrlString == lightUrlString && that->darkUrlString == darkUrlString;
}

int32_t Icon::Hash() const {
  const auto h = [](const std::optional<std::string>& s) { return s ? std::hash<std::string>()(*s) : 0; };
  return static_cast<int32_t>(31 * h(lightUrlString) + h(darkUrlString));
}

std::string Icon::Text() const {
  return "Icon(lightUrlString=" + lightUrlString.value_or("null") + ", darkUrlString=" + darkUrlString.value_or("null") + ")";
}

std::shared_ptr<const tendrildb::Serializer<IconPtr>> IconSerializer() {
  static const auto serializer = std::make_shared<IconSerializerImpl>();
  return serializer;
}

WorkspaceEntity::Type::Type(std::string ident, Reify factory)
    : DurableEntityType(std::move(ident), "", std::move(factory)),
      id(requiredValue<WorkspaceIdPtr>("id", app::ids::UuidIdSerializer<app::ids::WorkspaceIdTag>::instance(), Indexing::UNIQUE,
                                       DefaultValue::of<WorkspaceIdPtr>([] { return WorkspaceId::random(); }))),
      title(requiredValue<std::string>("title", quill::util::serialization::StringSerializer())),
      location(requiredValue<std::string>("location", quill::util::serialization::StringSerializer())),
      lastModified(optionalValue<InstantPtr>("lastModified", app::ids::InstantSerializer())),
      environment(requiredRef<app::environments::EnvironmentEntity>("environment")),
      icon(optionalValue<IconPtr>("icon", IconSerializer())),
      favorite(optionalValue<bool>("favorite", std::make_shared<quill::util::serialization::JsonValueSerializer<bool>>(
                                                   quill::util::serialization::SerialDescriptor{"Boolean", "BOOLEAN"}))),
      hidden(optionalValue<InstantPtr>("hidden", app::ids::InstantSerializer())) {}

void WorkspaceEntity::Type::fill(EntityBuilder::Target& builder, const std::string& workspaceTitle,
                                 const std::string& workspaceLocation, const EnvironmentPtr& workspaceEnvironment,
                                 std::optional<Instant> workspaceLastModified, IconPtr workspaceIcon) const {
  if (!workspaceEnvironment) throw quill::util::IllegalArgumentException("environment");
  builder.set(title, workspaceTitle);
  builder.set(location, workspaceLocation);
  builder.set(environment, workspaceEnvironment);
  builder.set(lastModified, valueOf(workspaceLastModified));
  builder.set(icon, workspaceIcon ? std::optional<IconPtr>(workspaceIcon) : std::nullopt);
  builder.set(quill::kernel::Durable().StorageKeyAttr,
              std::optional<quill::kernel::StorageKeyPtr>(app::environments::daemonStorageKey()));
}

const WorkspaceEntity::Type& WorkspaceEntity::type() const { return app::entities::ownTypeAs<Type>(*this, "a workspace type"); }

WorkspaceIdPtr WorkspaceEntity::id() const { return type().id.getValue(*this); }
std::string WorkspaceEntity::title() const { return type().title.getValue(*this); }
std::string WorkspaceEntity::location() const { return type().location.getValue(*this); }
std::optional<Instant> WorkspaceEntity::lastModified() const { return instantOf(type().lastModified.getValue(*this)); }
EnvironmentPtr WorkspaceEntity::environment() const { return type().environment.getValue(*this); }
IconPtr WorkspaceEntity::icon() const { return type().icon.getValue(*this).value_or(nullptr); }
bool WorkspaceEntity::favorite() const { return type().favorite.getValue(*this).value_or(false); }
std::optional<Instant> WorkspaceEntity::hidden() const { return instantOf(type().hidden.getValue(*this)); }

void WorkspaceEntity::setFavorite(const ChangeScope& scope, bool value) const {
  ChangeScopeFuncs::set(scope, *this, type().favorite, std::optional<bool>(value));
}

void WorkspaceEntity::setHidden(const ChangeScope& scope, std::optional<Instant> value) const {
  ChangeScopeFuncs::set(scope, *this, type().hidden, valueOf(value));
}

void WorkspaceEntity::setIcon(const ChangeScope& scope, IconPtr value) const {
  ChangeScopeFuncs::set(scope, *this, type().icon, value ? std::optional<IconPtr>(value) : std::nullopt);
}

void WorkspaceEntity::updateLastModified(const ChangeScope& scope, std::optional<Instant> instant) const {
  const auto current = lastModified();
  if (!instant) return;  // with or without a stored value, a none changes nothing
  if (current && *current > *instant) return;
  ChangeScopeFuncs::set(scope, *this, type().lastModified, valueOf(instant));
}

std::vector<const WorkspaceEntity::Type*> WorkspaceEntity::getWorkspaceTypes() { return app::entities::registeredTypesOf<Type>(); }

std::vector<WorkspacePtr> WorkspaceEntity::all() { return app::entities::allOf<WorkspaceEntity, Type>(); }

WorkspacePtr WorkspaceEntity::findById(const WorkspaceIdPtr& id) { return app::entities::findByIdOf<WorkspaceEntity, Type>(id); }

}  // namespace app::workspaces
