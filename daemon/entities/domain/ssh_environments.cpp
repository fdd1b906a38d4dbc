/*
 * Keeps SSH hosts as durable entities and finds them again by their key. The accessors read
 * through the one shared type object, and the lookup uses them to compare the key parts of the
 * stored entities. An upsert runs that lookup first and then either replaces the key paths of the
 * match or creates an entity named by its key. Nothing but this order of steps keeps the key
 * unique.
 */
#include "daemon/entities/domain/ssh_environments.h"

namespace app::environments {

using app::ids::BoxedValue;
using tendrildb::EntityBuilder;
using Paths = std::vector<std::string>;

namespace {

const SshEnvironmentEntity::Type& sshType() { return SshEnvironmentEntity::type(); }

// None stays none, while an empty list is boxed, so the two remain distinct in storage.
std::optional<app::ids::BoxedPtr<Paths>> boxed(const std::optional<Paths>& paths) {
  if (!paths) return std::nullopt;
  return BoxedValue<Paths>::of(*paths);
}

}  // namespace

SshEnvironmentEntity::Type::Type()
    : EnvironmentEntity::Type("app.daemon.products.larkspur.workspaces.SshEnvironmentEntity.Companion",
                              tendrildb::ReifyAs<SshEnvironmentEntity>()),
      user(optionalValue<std::string>("user", quill::util::serialization::StringSerializer())),
      host(requiredValue<std::string>("host", quill::util::serialization::StringSerializer())),
      port(optionalValue<int32_t>("port", app::ids::IntSerializer())),
      privateKeyPaths(optionalValue<app::ids::BoxedPtr<Paths>>("privateKeyPaths", app::ids::StringListSerializer())) {}

// Built on first use and never deleted, so the attribute references inside it stay valid until the
// process ends.
const SshEnvironmentEntity::Type& SshEnvironmentEntity::type() {
  static const auto* type = new Type();
  return *type;
}

std::optional<std::string> SshEnvironmentEntity::user() const { return sshType().user.getValue(*this); }
std::string SshEnvironmentEntity::host() const { return sshType().host.getValue(*this); }
std::optional<int32_t> SshEnvironmentEntity::port() const { return sshType().port.getValue(*this); }
// Returns a copy of the boxed list, so callers can change theirs without touching the stored one.
std::optional<Paths> SshEnvironmentEntity::privateKeyPaths() const {
  const auto paths = sshType().privateKeyPaths.getValue(*this);
  if (!paths) return std::nullopt;
  return (*paths)->value;
}

// User "ann", host "box" and port 2222 give "ann@box:2222"; the host alone gives "box". No default
// port is filled in.
std::string SshEnvironmentEntity::sshAttributesToName(const std::optional<std::string>& user, const std::string& host,
                                                      const std::optional<int32_t>& port) {
  std::string name;
  if (user) name += *user + "@";
  name += host;
  if (port) name += ":" + std::to_string(*port);
  return name;
}

SshEnvironmentPtr SshEnvironmentEntity::findBySshAttributes(const std::optional<std::string>& user, const std::string& host,
                                                            const std::optional<int32_t>& port) {
  // A linear scan over the SSH entities alone, which is why the static cast below holds.
  for (const auto& entity : sshType().all()) {
    auto environment = std::static_pointer_cast<const SshEnvironmentEntity>(entity);
    if (environment->host() == host && environment->user() == user && environment->port() == port) return environment;
  }
  return nullptr;
}

SshEnvironmentPtr SshEnvironmentEntity::upsert(const ChangeScope& scope, const std::optional<std::string>& user,
                                               const std::string& host, const std::optional<int32_t>& port,
                                               const std::optional<Paths>& privateKeyPaths) {
  const auto& t = sshType();
  // Runs before the lookup, so the provider gets its name back even when the environment already
  // exists.
  const auto provider = ProviderEntity::upsert(scope, app::ids::ProviderId::of("ssh"), "SSH");
  if (auto existing = findBySshAttributes(user, host, port)) {
    // The name is left alone here, so a renamed environment keeps its new name.
    tendrildb::ChangeScopeFuncs::set(scope, *existing, t.privateKeyPaths, boxed(privateKeyPaths));
    return existing;
  }
  const auto created = t.new_(scope, [&](EntityBuilder::Target& b) {
    t.fill(scope, b, sshAttributesToName(user, host, port), provider);
    // Absent parts are left unset rather than stored as "" or 0; otherwise the next lookup with
    // the same key would miss this entity.
    if (user) b.set(t.user, *user);
    b.set(t.host, host);
    if (port) b.set(t.port, *port);
    if (privateKeyPaths) b.set(t.privateKeyPaths, BoxedValue<Paths>::of(*privateKeyPaths));
  });
  return std::static_pointer_cast<const SshEnvironmentEntity>(created);
}

}  // namespace app::environments
