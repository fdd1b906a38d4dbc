#pragma once
// Workspaces that an IDE or a remote tool agent reported, keyed (by this code, not the database) by
// their root and environment, with the product codes reported with them.

#include "daemon/apps/larkspur/product_info.h"
#include "daemon/entities/domain/workspaces.h"
#include "daemon/entities/ids/boxed_value.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace app::daemon::applications::larkspur::workspaces {

using app::environments::EnvironmentPtr;
using app::ids::Instant;
using app::workspaces::IconPtr;
using tendrildb::ChangeScope;

using ProductCodeValue = app::ids::BoxedPtr<ProductCode>;
// {"value": "<code>"}
std::shared_ptr<const app::ids::BoxedSerializer<ProductCode>> ProductCodeSerializer();

class LarkspurWorkspaceEntity final : public app::workspaces::WorkspaceEntity {
 public:
  using WorkspaceEntity::WorkspaceEntity;
  std::string Text() const override { return "LarkspurWorkspaceEntity(" + std::to_string(eid()) + ")"; }

  class Type final : public WorkspaceEntity::Type {
   public:
    Type();
    const tendrildb::RequiredAttr<std::string>& root;
    const tendrildb::ManyAttr<ProductCodeValue>& productCodes;
    const tendrildb::OptionalAttr<std::string>& branch;
  };
  // "app.daemon.products.larkspur.workspaces.LarkspurWorkspaceEntity.Companion"
  static const Type& type();

  std::string root() const;
  std::vector<ProductCode> productCodes() const;
  std::optional<std::string> branch() const;
  std::set<std::string> roots() const { return {root()}; }

  // The first workspace of that exact root whose environment is `environment`.
  static std::shared_ptr<const LarkspurWorkspaceEntity> find(const std::string& root, const EnvironmentPtr& environment);
  // An existing workspace only gains product codes, a given icon and a later last-modified time; a new
  // one takes every value, its location defaulting to the root.
  static std::shared_ptr<const LarkspurWorkspaceEntity> upsert(const ChangeScope& scope, const std::string& root, const std::string& title,
                                                               const EnvironmentPtr& environment,
                                                               const std::optional<std::string>& location = std::nullopt,
                                                               const std::vector<ProductCode>& productCodes = {},
                                                               const std::optional<std::string>& branch = std::nullopt,
                                                               std::optional<Instant> lastModified = std::nullopt,
                                                               IconPtr icon = nullptr);
};

}  // namespace app::daemon::applications::larkspur::workspaces
