#pragma once
// Open methods (ways of opening a workspace), the per-workspace default method and the record of when a
// method last opened a workspace, as durable entities; and the order in which the methods are offered.

#include "daemon/entities/domain/workspaces.h"
#include "kernel/runtime/fwd.h"

#include <map>

namespace app::workspaces::open {

using app::ids::OpenMethodIdPtr;
using app::workspaces::IconPtr;
using app::workspaces::WorkspaceEntity;
using app::workspaces::WorkspacePtr;

class OpenMethodEntity : public tendrildb::Entity {
 public:
  class Type : public quill::kernel::DurableEntityType {
   public:
    Type(std::string ident, Reify factory);
    const tendrildb::RequiredAttr<OpenMethodIdPtr>& id;
    const tendrildb::RequiredAttr<std::string>& title;
    const tendrildb::OptionalAttr<IconPtr>& icon;

    // Sets "title", "icon" (none leaves it unset) and the daemon's storage key.
    void fill(tendrildb::EntityBuilder::Target& builder, const std::string& title, IconPtr icon) const;
  };

  explicit OpenMethodEntity(EID eid) : eid_(eid) {}
  EID eid() const override { return eid_; }

  virtual quill::runtime::Task<bool> canOpen(WorkspacePtr workspace) const = 0;
  // True when the workspace was handed to a tool.
  virtual quill::runtime::Task<bool> open(WorkspacePtr workspace) const = 0;

  const Type& type() const;
  OpenMethodIdPtr id() const;
  std::string title() const;
  IconPtr icon() const;

  static std::vector<const Type*> getOpenMethodTypes();
  static std::vector<std::shared_ptr<const OpenMethodEntity>> all();
  static std::shared_ptr<const OpenMethodEntity> findById(const OpenMethodIdPtr& id);

 private:
  EID eid_;
};
using OpenMethodPtr = std::shared_ptr<const OpenMethodEntity>;

// Which method is a workspace's default: at most one record per workspace.
class DefaultOpenMethodEntity final : public tendrildb::Entity {
 public:
  explicit DefaultOpenMethodEntity(EID eid) : eid_(eid) {}
  EID eid() const override { return eid_; }
  std::string Text() const override { return "DefaultOpenMethodEntity(" + std::to_string(eid_) + ")"; }

  class Type final : public quill::kernel::DurableEntityType {
   public:
    Type();
    const tendrildb::RequiredAttr<WorkspacePtr>& workspace;
    const tendrildb::RequiredAttr<OpenMethodPtr>& method;
  };
  // "com.velmora.app.workspaces.open.DefaultOpenMethodEntity"
  static const Type& type();

  WorkspacePtr workspace() const;
  OpenMethodPtr method() const;

  static std::shared_ptr<const DefaultOpenMethodEntity> find(const WorkspacePtr& workspace);
  // Upsert on the workspace: an existing record gets the new method.
  static std::shared_ptr<const DefaultOpenMethodEntity> set(const ChangeScope& scope, const WorkspacePtr& workspace,
                                                           const OpenMethodPtr& method);

 private:
  EID eid_;
};

// When a workspace was last opened with a method.
class OpenMethodUsageEntity final : public tendrildb::Entity {
 public:
  explicit OpenMethodUsageEntity(EID eid) : eid_(eid) {}
  EID eid() const override { return eid_; }
  std::string Text() const override { return "OpenMethodUsageEntity(" + std::to_string(eid_) + ")"; }

  class Type final : public quill::kernel::DurableEntityType {
   public:
    Type();
    const tendrildb::RequiredAttr<WorkspacePtr>& workspace;
    const tendrildb::RequiredAttr<OpenMethodPtr>& method;
    const tendrildb::RequiredAttr<InstantPtr>& lastOpenedAt;
  };
  // "com.velmora.app.workspaces.open.OpenMethodUsageEntity"
  static const Type& type();

  WorkspacePtr workspace() const;
  OpenMethodPtr method() const;
  Instant lastOpenedAt() const;

  static std::shared_ptr<const OpenMethodUsageEntity> find(const WorkspacePtr& workspace, const OpenMethodPtr& method);
  // Method id -> last opening of this workspace with it.
  static std::map<app::ids::Uuid, Instant> findForWorkspace(const WorkspacePtr& workspace);
  // Method id -> latest opening with it in any workspace.
  static std::map<app::ids::Uuid, Instant> maxLastOpenedAtByMethodId();
  // The later time wins; a new record when the pair has none.
  static std::shared_ptr<const OpenMethodUsageEntity> upsert(const ChangeScope& scope, const WorkspacePtr& workspace,
                                                            const OpenMethodPtr& method, Instant lastOpenedAt);

 private:
  EID eid_;
};

using LastOpenedByMethod = std::map<app::ids::Uuid, Instant>;

struct OpenMethodOrderingFuncs {
  // The default (when it can open the workspace and is among `methods`), then the methods this
  // workspace was opened with (latest first), then the rest by their latest opening anywhere (never
  // opened last); ties by title descending, then id ascending. Only methods whose canOpen says yes.
  static quill::runtime::Task<std::vector<OpenMethodPtr>> getOrderedOpenMethods(WorkspacePtr workspace,
                                                                               std::vector<OpenMethodPtr> methods,
                                                                               LastOpenedByMethod lastOpenedAtByMethodId);
  // With the defaults of the caller's database: every method and the latest openings anywhere.
  static quill::runtime::Task<std::vector<OpenMethodPtr>> getOrderedOpenMethods(WorkspacePtr workspace);
};

// The relation types of this file, for the daemon's registration.
void registerOpenMethodTypes(const ChangeScope& scope);

}  // namespace app::workspaces::open
