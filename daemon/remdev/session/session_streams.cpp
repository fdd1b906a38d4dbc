#include "daemon/remdev/session/session_manager.h"

#include "daemon/remdev/session/watching.h"

#include <algorithm>

namespace app::daemon::endpoints::remDev::server::session {

namespace rt = quill::runtime;

namespace {

// The stream of a session that does not exist.
rt::Flow<BackendDeploymentState> idleOnly() {
  std::vector<BackendDeploymentState> idle(1, deploy::status::deployment_state::Idle{});
  return rt::FlowOf<BackendDeploymentState>(std::move(idle));
}

}  // namespace

// ---- streams ----

rt::Flow<BackendDeploymentState> RemDevSessionManager::status(std::string id) const {
  const auto registry = parts_.registry;
  auto sessionOf = registry->sessions().Watch().Map([id](SessionMap map) -> RemDevSessionPtr {
    for (const auto& [key, session] : *map) {
      if (key == id) return session;
    }
    return nullptr;
  });
  auto follow = [](RemDevSessionPtr session) -> rt::Flow<BackendDeploymentState> {
    if (!session) return idleOnly();
    return session->state().Watch().Map([session](RemDevSessionState state) -> BackendDeploymentState {
      const auto deployment = session->deployment();
      return RemDevSessionStateFuncs::toDeploymentState(state, deployment ? std::optional(deployment->request) : std::nullopt);
    });
  };
  return distinctValues(switchToLatest<RemDevSessionPtr, BackendDeploymentState>(distinctValues(sessionOf), follow));
}

rt::Flow<BackendDeploymentState> RemDevSessionManager::legacyStatus(std::string connectionHandle, std::string toolId) const {
  auto self = shared_from_this();
  auto sessionOf = parts_.registry->sessions().Watch().Map([connectionHandle, toolId](SessionMap map) -> RemDevSessionPtr {
    RemDevSessionPtr match;
    for (const auto& [key, session] : *map) {
      const auto deployment = session->deployment();
      if (session->connectionHandle() == connectionHandle && deployment && deployment->request.toolId == toolId) match = session;
    }
    return match;
  });
  auto follow = [self](RemDevSessionPtr session) -> rt::Flow<BackendDeploymentState> {
    if (!session) return idleOnly();
    return self->status(session->id());
  };
  return distinctValues(switchToLatest<RemDevSessionPtr, BackendDeploymentState>(distinctValues(sessionOf), follow));
}

namespace {

std::vector<std::string> openProjectsOf(const BackendStatus& status) {
  if (const auto* running = std::get_if<deploy::status::backend_status::Running>(&status)) return running->openProjects;
  return {};
}

// Each session's environment with its open projects, merged by environment in the sessions' order.
RemDevSessionManager::OpenProjects merged(const SessionEntries& sessions, const std::vector<std::vector<std::string>>& lists) {
  RemDevSessionManager::OpenProjects out;
  for (size_t i = 0; i < sessions.size(); ++i) {
    const std::string environment = sessions[i].second->environmentId()->value.text();
    auto entry = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == environment; });
    if (entry == out.end()) entry = out.insert(out.end(), {environment, {}});
    for (const auto& project : lists[i]) {
      if (std::find(entry->second.begin(), entry->second.end(), project) == entry->second.end()) entry->second.push_back(project);
    }
  }
  return out;
}

// The merged open projects of one published map, anew whenever a session's list of projects changes.
rt::Flow<RemDevSessionManager::OpenProjects> openProjectsOfMap(SessionMap map) {
  return rt::MakeFlow<RemDevSessionManager::OpenProjects>([map](rt::FlowCollector<RemDevSessionManager::OpenProjects>& out) -> rt::Task<void> {
    if (map->empty()) {
      RemDevSessionManager::OpenProjects none;
      co_await out.Emit(std::move(none));
      co_return;
    }
    co_await rt::CoroutineScope([&](rt::Scope scope) -> rt::Task<void> {
      rt::Channel<bool> changed(rt::kConflated);
      for (const auto& entry : *map) {
        auto status = entry.second->backendStatus();
        auto watch = [status, changed]() -> rt::Task<void> {
          co_await status.Watch().Collect([&](const BackendStatus&) { changed.TrySend(true); });
        };
        scope.Launch(watch, rt::Start::kUndispatched);
      }
      std::optional<std::vector<std::vector<std::string>>> last;
      while (true) {
        co_await changed.Receive();
        std::vector<std::vector<std::string>> lists;
        for (const auto& entry : *map) lists.push_back(openProjectsOf(entry.second->backendStatus().Get()));
        if (last && *last == lists) continue;
        last = lists;
        co_await out.Emit(merged(*map, lists));
      }
    });
  });
}

}  // namespace

rt::Flow<RemDevSessionManager::OpenProjects> RemDevSessionManager::getOpenProjects() const {
  return switchToLatest<SessionMap, OpenProjects>(parts_.registry->sessions().Watch(), openProjectsOfMap);
}

}  // namespace app::daemon::endpoints::remDev::server::session
