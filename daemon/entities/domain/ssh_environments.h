#pragma once
// A remote host reached over SSH as an environment of the daemon, keyed by (user, host, port) and
// remembering the private key files to use. Every write goes through upsert, so at most one entity
// has a given key.

#include "daemon/entities/domain/environments.h"
#include "daemon/entities/ids/boxed_value.h"

#include <optional>
#include <string>
#include <vector>

namespace app::environments {

class SshEnvironmentEntity final : public EnvironmentEntity {
 public:
  using EnvironmentEntity::EnvironmentEntity;
  std::string Text() const override { return "SshEnvironmentEntity(" + std::to_string(eid()) + ")"; }

  std::optional<std::string> user() const;
  std::string host() const;
  std::optional<int32_t> port() const;
  std::optional<std::vector<std::string>> privateKeyPaths() const;

  class Type final : public EnvironmentEntity::Type {
   public:
    Type();
    const tendrildb::OptionalAttr<std::string>& user;
    const tendrildb::RequiredAttr<std::string>& host;
    const tendrildb::OptionalAttr<int32_t>& port;
    const tendrildb::OptionalAttr<app::ids::BoxedPtr<std::vector<std::string>>>& privateKeyPaths;
  };
  // "app.daemon.products.larkspur.workspaces.SshEnvironmentEntity.Companion"
  static const Type& type();

  // "[user@]host[:port]"
  static std::string sshAttributesToName(const std::optional<std::string>& user, const std::string& host,
                                         const std::optional<int32_t>& port);
  // The host compares exactly; an absent user or port matches only an absent one.
  static std::shared_ptr<const SshEnvironmentEntity> findBySshAttributes(const std::optional<std::string>& user,
                                                                         const std::string& host,
                                                                         const std::optional<int32_t>& port);
  // Upserts the provider "ssh" named "SSH"; an existing entity only gets the new key paths (none removes
  // them), a new one is named by its key.
  static std::shared_ptr<const SshEnvironmentEntity> upsert(const ChangeScope& scope, const std::optional<std::string>& user,
                                                            const std::string& host, const std::optional<int32_t>& port,
                                                            const std::optional<std::vector<std::string>>& privateKeyPaths);
};
using SshEnvironmentPtr = std::shared_ptr<const SshEnvironmentEntity>;

}  // namespace app::environments
