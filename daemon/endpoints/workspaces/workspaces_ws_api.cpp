#include "daemon/endpoints/workspaces/workspaces_api.h"
#include "kernel/rete/queries.h"
#include "kernel/rete/service/rete_funcs.h"
#include "kernel/transactor/change_funcs.h"

namespace app::daemon::endpoints::workspaces::server {

namespace rt = quill::runtime;
using app::workspaces::WorkspaceEntity;
using app::workspaces::WorkspacePtr;
using app::workspaces::open::DefaultOpenMethodEntity;
using app::workspaces::open::OpenMethodEntity;
using app::workspaces::open::OpenMethodOrderingFuncs;
using app::workspaces::open::OpenMethodPtr;
using app::workspaces::open::OpenMethodUsageEntity;
using quill::kernel::ChangeFuncs;
using RuleQueries = quill::kernel::rete::QueriesFuncs;
using quill::kernel::rete::ReteFuncs;

namespace {

// What the per-workspace orderings depend on: the methods, the latest use of each, and every
// workspace's default (read again by the ordering, so only a signal here).
struct Snapshot {
  std::vector<OpenMethodPtr> methods;
  app::workspaces::open::LastOpenedByMethod methodUsage;
  std::vector<std::pair<app::ids::Uuid, app::ids::Uuid>> defaultMethods;

  std::vector<tendrildb::EID> methodIds() const {
    std::vector<tendrildb::EID> ids;
    for (const auto& method : methods) ids.push_back(method->eid());
    return ids;
  }
  bool operator==(const Snapshot& other) const {
    return methodIds() == other.methodIds() && methodUsage == other.methodUsage && defaultMethods == other.defaultMethods;
  }
  int32_t Hash() const {
    uint32_t h = 1;
    for (const auto id : methodIds()) h = 31u * h + static_cast<uint32_t>(id);
    return static_cast<int32_t>(31u * h + static_cast<uint32_t>(methodUsage.size() * 7 + defaultMethods.size()));
  }
  std::string Text() const {
    return "Snapshot(methods=" + std::to_string(methods.size()) + ", methodUsage=" + std::to_string(methodUsage.size()) +
           ", defaultMethods=" + std::to_string(defaultMethods.size()) + ")";
  }
};

Snapshot openMethodsSnapshot() {
  Snapshot snapshot;
  snapshot.methods = OpenMethodEntity::all();
  snapshot.methodUsage = OpenMethodUsageEntity::maxLastOpenedAtByMethodId();
  for (const auto& entity : DefaultOpenMethodEntity::type().all()) {
    const auto& entry = static_cast<const DefaultOpenMethodEntity&>(*entity);
    snapshot.defaultMethods.emplace_back(entry.workspace()->id()->value, entry.method()->id()->value);
  }
  return snapshot;
}

// The snapshot of one workspace's list; `present` turns false once the workspace is gone.
struct WorkspaceSnapshot {
  bool present = false;
  Snapshot methods;
  bool operator==(const WorkspaceSnapshot&) const = default;
  int32_t Hash() const { return static_cast<int32_t>(31u * static_cast<uint32_t>(methods.Hash()) + (present ? 1231u : 1237u)); }
  std::string Text() const { return "WorkspaceSnapshot(present=" + std::string(present ? "true" : "false") + ", " + methods.Text() + ")"; }
};

// Every workspace (as the entity ids of the type indexes) with the snapshot.
struct AllSnapshot {
  std::vector<WorkspacePtr> workspaces;
  Snapshot methods;
  std::vector<tendrildb::EID> workspaceIds() const {
    std::vector<tendrildb::EID> ids;
    for (const auto& workspace : workspaces) ids.push_back(workspace->eid());
    return ids;
  }
  bool operator==(const AllSnapshot& other) const { return workspaceIds() == other.workspaceIds() && methods == other.methods; }
  int32_t Hash() const { return static_cast<int32_t>(31u * static_cast<uint32_t>(workspaces.size()) + static_cast<uint32_t>(methods.Hash())); }
  std::string Text() const { return "AllSnapshot(workspaces=" + std::to_string(workspaces.size()) + ", " + methods.Text() + ")"; }
};

Task<std::vector<model::OpenMethod>> orderedFor(WorkspacePtr workspace, const Snapshot& snapshot) {
  const auto ordered = co_await OpenMethodOrderingFuncs::getOrderedOpenMethods(workspace, snapshot.methods, snapshot.methodUsage);
  std::vector<model::OpenMethod> out;
  for (const auto& method : ordered) out.push_back(UtilsFuncs::convert(*method));
  co_return out;
}

// A list as a query's value.
template <class T>
struct ListValue {
  std::vector<T> items;
  bool operator==(const ListValue&) const = default;
  int32_t Hash() const { return quill::records::ValueHash(items); }
  std::string Text() const { return quill::records::ValueText(items); }
};

// Sends each value of the flow that differs from the one sent before.
template <class T>
class ChangedOnly {
 public:
  explicit ChangedOnly(rt::Channel<T> channel) : channel_(std::move(channel)) {}
  // The list counts as sent only once the send completes: an abandoned one is no reason to skip its
  // equal later.
  Task<void> send(T value) {
    if (last_ == value) co_return;
    co_await channel_.Send(value);
    last_ = std::move(value);
  }

 private:
  rt::Channel<T> channel_;
  std::optional<T> last_;
};

// Sends each list of the query only while it is the current one: a send that a newer list replaces is
// abandoned, so a slow client gets the newest list and one that stops reading holds no backlog. Each
// list passes through the dispatcher first: one already replaced ends without suspending, and a long
// row of them would otherwise nest deeper and deeper on the thread's stack.
template <class Tag, class T>
Task<void> sendWhileCurrent(const quill::kernel::rete::Query<Tag, ListValue<T>>& query, ChangedOnly<std::vector<T>>& out) {
  auto send = [&out](rt::Scope, ListValue<T> list) { return out.send(std::move(list.items)); };
  co_await ReteFuncs::matchesFlow(query.impl).Collect([&send](quill::kernel::rete::MatchPtr match) -> Task<void> {
    co_await rt::Yield();
    co_await ReteFuncs::withMatch<ListValue<T>>(std::move(match), send);
  });
}

}  // namespace

template <class F>
Task<void> DaemonWorkspacesWsApiServerImpl::inContext(F body) {
  // The server's elements, but the connection's own job: the client's leaving ends the subscription.
  co_await rt::WithContext(context_.Minus(&rt::Job::kKey), body);
}

Task<void> DaemonWorkspacesWsApiServerImpl::workspaces(rt::Channel<std::vector<model::Workspace>> channel) {
  auto follow = [channel]() -> Task<void> {
    const auto all = RuleQueries::query([] {
      ListValue<model::Workspace> list;
      for (const auto& workspace : WorkspaceEntity::all()) list.items.push_back(UtilsFuncs::convert(*workspace));
      return list;
    });
    ChangedOnly<std::vector<model::Workspace>> out(channel);
    co_await sendWhileCurrent(all, out);
  };
  co_await inContext(follow);
}

Task<void> DaemonWorkspacesWsApiServerImpl::openMethods(std::optional<std::string> workspaceId,
                                                        rt::Channel<std::vector<model::OpenMethod>> channel) {
  auto follow = [channel, workspaceId]() -> Task<void> {
    ChangedOnly<std::vector<model::OpenMethod>> out(channel);
    if (!workspaceId) {
      const auto all = RuleQueries::query([] {
        ListValue<model::OpenMethod> list;
        for (const auto& method : OpenMethodEntity::all()) list.items.push_back(UtilsFuncs::convert(*method));
        return list;
      });
      co_await sendWhileCurrent(all, out);
      co_return;
    }
    const auto id = UtilsFuncs::workspaceId(*workspaceId);
    const WorkspacePtr workspace = WorkspaceEntity::findById(id);
    if (!workspace) co_return;
    const auto snapshots = RuleQueries::query([id] {
      WorkspaceSnapshot snapshot;
      snapshot.present = WorkspaceEntity::findById(id) != nullptr;
      if (snapshot.present) snapshot.methods = openMethodsSnapshot();
      return snapshot;
    });
    // A deleted workspace ends the list as an unknown one does: the flow is cut at its first absence.
    auto sendWhilePresent = [&out, workspace](WorkspaceSnapshot snapshot) -> Task<bool> {
      if (!snapshot.present) co_return false;
      auto list = co_await orderedFor(workspace, snapshot.methods);
      co_await out.send(std::move(list));
      co_return true;
    };
    auto gone = [](bool present) { return !present; };
    co_await ReteFuncs::asValuesFlow(snapshots).Map(sendWhilePresent).First(gone);
  };
  co_await inContext(follow);
}

Task<void> DaemonWorkspacesWsApiServerImpl::openMethodsByWorkspace(rt::Channel<std::vector<ws::WorkspaceOpenMethods>> channel) {
  auto follow = [channel]() -> Task<void> {
    ChangedOnly<std::vector<ws::WorkspaceOpenMethods>> out(channel);
    const auto snapshots = RuleQueries::query([] { return AllSnapshot{WorkspaceEntity::all(), openMethodsSnapshot()}; });
    co_await ReteFuncs::asValuesFlow(snapshots).Collect([&out](AllSnapshot snapshot) -> Task<void> {
      std::vector<ws::WorkspaceOpenMethods> list;
      for (const auto& workspace : snapshot.workspaces) {
        auto methods = co_await orderedFor(workspace, snapshot.methods);
        list.push_back(ws::WorkspaceOpenMethods{workspace->id()->value.text(), std::move(methods)});
      }
      co_await out.send(std::move(list));
    });
  };
  co_await inContext(follow);
}

Task<void> DaemonWorkspacesWsApiServerImpl::open(std::string workspaceId, std::optional<std::string> methodId,
                                                 rt::Channel<ws::OpenWorkspaceMessage> channel) {
  // Both ids are parsed before anything is looked up.
  const auto workspace = UtilsFuncs::workspaceId(workspaceId);
  app::ids::OpenMethodIdPtr method;
  if (methodId) method = UtilsFuncs::openMethodId(*methodId);
  auto body = [this, workspace, method, channel]() -> Task<void> {
    ws::OpenWorkspaceMessage outcome = co_await doOpen(workspace, method);
    co_await channel.Send(std::move(outcome));
  };
  co_await inContext(body);
}

Task<ws::OpenWorkspaceMessage> DaemonWorkspacesWsApiServerImpl::doOpen(app::ids::WorkspaceIdPtr workspaceId,
                                                                       app::ids::OpenMethodIdPtr methodId) {
  const WorkspacePtr workspace = WorkspaceEntity::findById(workspaceId);
  if (!workspace) co_return ws::OpenWorkspaceError{ws::WorkspaceNotFoundError{}};
  OpenMethodPtr method;
  if (methodId) {
    method = OpenMethodEntity::findById(methodId);
    if (!method) co_return ws::OpenWorkspaceError{ws::MethodNotFoundError{}};
  } else {
    if (const auto stored = DefaultOpenMethodEntity::find(workspace)) method = stored->method();
    if (!method) {
      const auto ordered = co_await OpenMethodOrderingFuncs::getOrderedOpenMethods(workspace);
      if (ordered.empty()) co_return ws::OpenWorkspaceError{ws::DefaultMethodNotFoundError{}};
      method = ordered.front();
    }
  }
  const bool opened = co_await method->open(workspace);
  if (!opened) co_return ws::OpenWorkspaceError{ws::FailedToOpenError{}};
  const auto now = clock_();
  co_await ChangeFuncs::change([&](const tendrildb::ChangeScope& scope) {
    OpenMethodUsageEntity::upsert(scope, workspace, method, now);
    workspace->updateLastModified(scope, now);
  });
  co_return ws::OpenWorkspaceSuccess{};
}

}  // namespace app::daemon::endpoints::workspaces::server
