#pragma once
// The ways of opening a Larkspur workspace: a local IDE's launcher started with the workspace root, and
// a remote environment's method that only the remote-development route can carry out; the start-up
// change that registers the workspace kinds and drops stale local methods.

#include "daemon/apps/larkspur/workspaces/workspaces.h"
#include "daemon/entities/domain/open_methods.h"

#include <filesystem>

namespace app::daemon::applications::larkspur::workspaces {

using app::workspaces::WorkspacePtr;

class OpenWithLocalLarkspur final : public app::workspaces::open::OpenMethodEntity {
 public:
  using OpenMethodEntity::OpenMethodEntity;
  std::string Text() const override { return "OpenWithLocalLarkspur(" + std::to_string(eid()) + ")"; }

  class Type final : public OpenMethodEntity::Type {
   public:
    Type();
    const tendrildb::RequiredAttr<std::string>& toolPath;
    const tendrildb::RequiredAttr<ProductCodeValue>& productCode;
  };
  // "app.daemon.products.larkspur.workspaces.OpenWithLocalLarkspur.Companion"
  static const Type& type();

  std::filesystem::path toolPath() const;
  ProductCode productCode() const;

  // A local workspace that lists this method's product code.
  quill::runtime::Task<bool> canOpen(WorkspacePtr workspace) const override;
  // Starts the launcher with the workspace root as its one argument; false, with an error line, when
  // that fails or the root starts with "-" (the launcher would take it for an option).
  quill::runtime::Task<bool> open(WorkspacePtr workspace) const override;

  // One method per launcher path: a new report replaces title, icon and product code.
  static std::shared_ptr<const OpenWithLocalLarkspur> upsert(const ChangeScope& scope, const std::filesystem::path& toolPath,
                                                             const ProductCode& productCode, const std::string& toolName,
                                                             IconPtr icon);
};

class OpenWithRemoteLarkspur final : public app::workspaces::open::OpenMethodEntity {
 public:
  using OpenMethodEntity::OpenMethodEntity;
  std::string Text() const override { return "OpenWithRemoteLarkspur(" + std::to_string(eid()) + ")"; }

  class Type final : public OpenMethodEntity::Type {
   public:
    Type();
    const tendrildb::RequiredAttr<EnvironmentPtr>& environment;
    const tendrildb::RequiredAttr<ProductCodeValue>& productCode;
  };
  // "app.daemon.products.larkspur.workspaces.OpenWithRemoteLarkspur.Companion"
  static const Type& type();

  EnvironmentPtr environment() const;
  ProductCode productCode() const;

  // A workspace of the same environment (by id) that lists this method's product code.
  quill::runtime::Task<bool> canOpen(WorkspacePtr workspace) const override;
  // Never opens: remote workspaces go through the remote-development route (an error line says so).
  quill::runtime::Task<bool> open(WorkspacePtr workspace) const override;
};

struct CleanupOpenMethodsFuncs {
  // Inside a change: deletes the thin client's local methods ("VRZC") and those whose launcher has gone.
  static void cleanupOpenMethods(const ChangeScope& scope);
};

// The workspace, open-method and environment kinds in their registration order.
void registerLarkspurWorkspaceTypes(const ChangeScope& scope);
// Inside the one start-up change: registers the kinds, makes sure the local environment exists and
// cleans up the local open methods.
void initLarkspurWorkspaces(const ChangeScope& scope);

}  // namespace app::daemon::applications::larkspur::workspaces
