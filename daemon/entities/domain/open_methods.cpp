#include "daemon/entities/domain/open_methods.h"

#include "daemon/core/snapshot/snapshot_file.h"
#include "daemon/entities/domain/entity_types.h"
#include "kernel/base/errors.h"
#include "kernel/runtime/task.h"

#include <algorithm>

namespace app::workspaces::open {

using app::ids::InstantValue;
using app::ids::OpenMethodId;
using tendrildb::ChangeScopeFuncs;
using tendrildb::DefaultValue;
using tendrildb::EntityBuilder;
using tendrildb::Indexing;
using tendrildb::RefFlags;
using tendrildb::Value;

namespace {

std::optional<quill::kernel::StorageKeyPtr> daemonKey() { return app::environments::daemonStorageKey(); }

}  // namespace

// ---- open methods ----

OpenMethodEntity::Type::Type(std::string ident, Reify factory)
    : DurableEntityType(std::move(ident), "", std::move(factory)),
      id(requiredValue<OpenMethodIdPtr>("id", app::ids::UuidIdSerializer<app::ids::OpenMethodIdTag>::instance(),
                                        Indexing::UNIQUE,
                                        DefaultValue::of<OpenMethodIdPtr>([] { return OpenMethodId::random(); }))),
      title(requiredValue<std::string>("title", quill::util::serialization::StringSerializer())),
      icon(optionalValue<IconPtr>("icon", app::workspaces::IconSerializer())) {}

void OpenMethodEntity::Type::fill(EntityBuilder::Target& builder, const std::string& methodTitle, IconPtr methodIcon) const {
  builder.set(title, methodTitle);
  builder.set(icon, methodIcon ? std::optional<IconPtr>(methodIcon) : std::nullopt);
  builder.set(quill::kernel::Durable().StorageKeyAttr, daemonKey());
}

const OpenMethodEntity::Type& OpenMethodEntity::type() const { return app::entities::ownTypeAs<Type>(*this, "an open-method type"); }

OpenMethodIdPtr OpenMethodEntity::id() const { return type().id.getValue(*this); }
std::string OpenMethodEntity::title() const { return type().title.getValue(*this); }
IconPtr OpenMethodEntity::icon() const { return type().icon.getValue(*this).value_or(nullptr); }

std::vector<const OpenMethodEntity::Type*> OpenMethodEntity::getOpenMethodTypes() { return app::entities::registeredTypesOf<Type>(); }

std::vector<OpenMethodPtr> OpenMethodEntity::all() { return app::entities::allOf<OpenMethodEntity, Type>(); }

OpenMethodPtr OpenMethodEntity::findById(const OpenMethodIdPtr& id) { return app::entities::findByIdOf<OpenMethodEntity, Type>(id); }

// ---- default method ----

DefaultOpenMethodEntity::Type::Type()
    : DurableEntityType("com.velmora.app.workspaces.open.DefaultOpenMethodEntity", "",
                        tendrildb::ReifyAs<DefaultOpenMethodEntity>()),
      workspace(requiredRef<WorkspaceEntity>("workspace", {RefFlags::UNIQUE})),
      method(requiredRef<OpenMethodEntity>("method")) {}

const DefaultOpenMethodEntity::Type& DefaultOpenMethodEntity::type() {
  static const auto* type = new Type();
  return *type;
}

WorkspacePtr DefaultOpenMethodEntity::workspace() const { return type().workspace.getValue(*this); }
OpenMethodPtr DefaultOpenMethodEntity::method() const { return type().method.getValue(*this); }

std::shared_ptr<const DefaultOpenMethodEntity> DefaultOpenMethodEntity::find(const WorkspacePtr& workspace) {
  if (!workspace) throw quill::util::IllegalArgumentException("workspace");
  const auto found = tendrildb::EntityAttributeFuncs::entity(type().workspace, Value(Value::Object(workspace)));
  return std::static_pointer_cast<const DefaultOpenMethodEntity>(found);
}

std::shared_ptr<const DefaultOpenMethodEntity> DefaultOpenMethodEntity::set(const ChangeScope& scope, const WorkspacePtr& workspace,
                                                                           const OpenMethodPtr& method) {
  if (!workspace) throw quill::util::IllegalArgumentException("workspace");
  if (!method) throw quill::util::IllegalArgumentException("method");
  const auto& t = type();
  const auto builder = EntityBuilder::of([&](EntityBuilder::Target& b) {
    b.set(t.method, method);
    b.set(quill::kernel::Durable().StorageKeyAttr, daemonKey());
  });
  return std::static_pointer_cast<const DefaultOpenMethodEntity>(ChangeScopeFuncs::upsert(scope, t, t.workspace, workspace, *builder));
}

// ---- usage ----

OpenMethodUsageEntity::Type::Type()
    : DurableEntityType("com.velmora.app.workspaces.open.OpenMethodUsageEntity", "", tendrildb::ReifyAs<OpenMethodUsageEntity>()),
      workspace(requiredRef<WorkspaceEntity>("workspace")),
      method(requiredRef<OpenMethodEntity>("method")),
      lastOpenedAt(requiredValue<InstantPtr>("lastOpenedAt", app::ids::InstantSerializer())) {}

const OpenMethodUsageEntity::Type& OpenMethodUsageEntity::type() {
  static const auto* type = new Type();
  return *type;
}

WorkspacePtr OpenMethodUsageEntity::workspace() const { return type().workspace.getValue(*this); }
OpenMethodPtr OpenMethodUsageEntity::method() const { return type().method.getValue(*this); }
Instant OpenMethodUsageEntity::lastOpenedAt() const { return type().lastOpenedAt.getValue(*this)->instant; }

namespace {

std::vector<std::shared_ptr<const OpenMethodUsageEntity>> usagesOf(const WorkspacePtr& workspace) {
  std::vector<std::shared_ptr<const OpenMethodUsageEntity>> out;
  for (const auto& e : tendrildb::EntityAttributeFuncs::entities(OpenMethodUsageEntity::type().workspace, Value(Value::Object(workspace)))) {
    out.push_back(std::static_pointer_cast<const OpenMethodUsageEntity>(e));
  }
  return out;
}

}  // namespace

std::shared_ptr<const OpenMethodUsageEntity> OpenMethodUsageEntity::find(const WorkspacePtr& workspace, const OpenMethodPtr& method) {
  if (!workspace) throw quill::util::IllegalArgumentException("workspace");
  if (!method) throw quill::util::IllegalArgumentException("method");
  for (const auto& usage : usagesOf(workspace)) {
    if (usage->method()->eid() == method->eid()) return usage;
  }
  return nullptr;
}

LastOpenedByMethod OpenMethodUsageEntity::findForWorkspace(const WorkspacePtr& workspace) {
  if (!workspace) throw quill::util::IllegalArgumentException("workspace");
  LastOpenedByMethod out;
  for (const auto& usage : usagesOf(workspace)) out[usage->method()->id()->value] = usage->lastOpenedAt();
  return out;
}

LastOpenedByMethod OpenMethodUsageEntity::maxLastOpenedAtByMethodId() {
  LastOpenedByMethod out;
  for (const auto& entity : type().all()) {
    const auto usage = std::static_pointer_cast<const OpenMethodUsageEntity>(entity);
    const auto [at, inserted] = out.emplace(usage->method()->id()->value, usage->lastOpenedAt());
    if (!inserted && at->second < usage->lastOpenedAt()) at->second = usage->lastOpenedAt();
  }
  return out;
}

std::shared_ptr<const OpenMethodUsageEntity> OpenMethodUsageEntity::upsert(const ChangeScope& scope, const WorkspacePtr& workspace,
                                                                          const OpenMethodPtr& method, Instant lastOpenedAt) {
  const auto& t = type();
  if (auto existing = find(workspace, method)) {
    if (existing->lastOpenedAt() < lastOpenedAt) ChangeScopeFuncs::set(scope, *existing, t.lastOpenedAt, InstantValue::of(lastOpenedAt));
    return existing;
  }
  const auto created = t.new_(scope, [&](EntityBuilder::Target& b) {
    b.set(t.workspace, workspace);
    b.set(t.method, method);
    b.set(t.lastOpenedAt, InstantValue::of(lastOpenedAt));
    b.set(quill::kernel::Durable().StorageKeyAttr, daemonKey());
  });
  return std::static_pointer_cast<const OpenMethodUsageEntity>(created);
}

// ---- ordering ----

namespace {

// A method without an opening anywhere sorts as if opened at the earliest instant.
constexpr Instant kNeverOpened{-3217862419201, 999999999};

struct Ranked {
  OpenMethodPtr method;
  std::string title;
  std::string idText;
  Instant key;
};

// Title descending (UTF-16 code units), then id text ascending.
bool baseOrderBefore(const Ranked& a, const Ranked& b) {
  using app::daemon::tendril::SnapshotFileFuncs;
  if (a.title != b.title) return SnapshotFileFuncs::utf16Less(b.title, a.title);
  return a.idText < b.idText;
}

std::vector<OpenMethodPtr> latestFirst(std::vector<Ranked> ranked) {
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.key != b.key) return a.key > b.key;
    return baseOrderBefore(a, b);
  });
  std::vector<OpenMethodPtr> out;
  for (auto& r : ranked) out.push_back(std::move(r.method));
  return out;
}

}  // namespace

quill::runtime::Task<std::vector<OpenMethodPtr>> OpenMethodOrderingFuncs::getOrderedOpenMethods(
    WorkspacePtr workspace, std::vector<OpenMethodPtr> methods, LastOpenedByMethod lastOpenedAtByMethodId) {
  if (!workspace) throw quill::util::IllegalArgumentException("workspace");
  // Read in the caller's snapshot, before any wait moves the task to a newer one.
  const auto defaultRecord = DefaultOpenMethodEntity::find(workspace);
  const std::optional<app::ids::Uuid> defaultId =
      defaultRecord ? std::optional<app::ids::Uuid>(defaultRecord->method()->id()->value) : std::nullopt;
  const LastOpenedByMethod ownUsage = OpenMethodUsageEntity::findForWorkspace(workspace);
  std::vector<Ranked> described;
  for (const auto& method : methods) {
    const auto id = method->id()->value;
    described.push_back(Ranked{method, method->title(), id.text(), Instant{}});
  }

  std::vector<Ranked> candidates;
  for (auto& entry : described) {
    const bool canOpen = co_await entry.method->canOpen(workspace);
    if (canOpen) candidates.push_back(std::move(entry));
  }

  std::vector<OpenMethodPtr> result;
  std::vector<Ranked> used;
  std::vector<Ranked> remaining;
  const bool defaultIsCandidate =
      defaultId && std::any_of(candidates.begin(), candidates.end(), [&](const Ranked& r) { return r.idText == defaultId->text(); });
  for (auto& candidate : candidates) {
    if (defaultIsCandidate && candidate.idText == defaultId->text()) {
      if (result.empty()) result.push_back(candidate.method);
      continue;
    }
    const auto id = app::ids::Uuid::parse(candidate.idText);
    if (const auto own = ownUsage.find(id); own != ownUsage.end()) {
      candidate.key = own->second;
      used.push_back(std::move(candidate));
    } else {
      const auto anywhere = lastOpenedAtByMethodId.find(id);
      candidate.key = anywhere == lastOpenedAtByMethodId.end() ? kNeverOpened : anywhere->second;
      remaining.push_back(std::move(candidate));
    }
  }
  for (auto& m : latestFirst(std::move(used))) result.push_back(std::move(m));
  for (auto& m : latestFirst(std::move(remaining))) result.push_back(std::move(m));
  co_return result;
}

quill::runtime::Task<std::vector<OpenMethodPtr>> OpenMethodOrderingFuncs::getOrderedOpenMethods(WorkspacePtr workspace) {
  std::vector<OpenMethodPtr> methods = OpenMethodEntity::all();
  LastOpenedByMethod lastOpened = OpenMethodUsageEntity::maxLastOpenedAtByMethodId();
  co_return co_await getOrderedOpenMethods(std::move(workspace), std::move(methods), std::move(lastOpened));
}

void registerOpenMethodTypes(const ChangeScope& scope) {
  scope.register_(DefaultOpenMethodEntity::type());
  scope.register_(OpenMethodUsageEntity::type());
}

}  // namespace app::workspaces::open
