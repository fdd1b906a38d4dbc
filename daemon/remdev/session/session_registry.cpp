#include "daemon/remdev/session/session_registry.h"

namespace app::daemon::endpoints::remDev::server::session {

RemDevSessionRegistry::RemDevSessionRegistry() : sessions_(std::make_shared<const SessionEntries>()) {}

template <class Edit>
void RemDevSessionRegistry::publish(Edit edit) {
  while (true) {
    const SessionMap current = sessions_.Get();
    SessionMap next = edit(*current);
    if (!next) return;
    if (sessions_.CompareAndSet(current, std::move(next))) return;
  }
}

void RemDevSessionRegistry::add(const RemDevSessionPtr& session) {
  publish([&](const SessionEntries& current) -> SessionMap {
    auto next = std::make_shared<SessionEntries>(current);
    for (auto& entry : *next) {
      if (entry.first == session->id()) {
        entry.second = session;
        return next;
      }
    }
    next->emplace_back(session->id(), session);
    return next;
  });
}

RemDevSessionPtr RemDevSessionRegistry::get(const std::string& id) const {
  const SessionMap current = sessions_.Get();
  for (const auto& [key, session] : *current) {
    if (key == id) return session;
  }
  return nullptr;
}

void RemDevSessionRegistry::remove(const std::string& id) {
  publish([&](const SessionEntries& current) -> SessionMap {
    auto next = std::make_shared<SessionEntries>();
    for (const auto& entry : current) {
      if (entry.first != id) next->push_back(entry);
    }
    if (next->size() == current.size()) return nullptr;
    return next;
  });
}

RemDevSessionPtr RemDevSessionRegistry::findWithConnectedClient(const app::ids::EnvironmentIdPtr& environmentId) const {
  const SessionMap current = sessions_.Get();
  for (const auto& [key, session] : *current) {
    if (*session->environmentId() == *environmentId && session->clientConnected()) return session;
  }
  return nullptr;
}

RemDevSessionPtr RemDevSessionRegistry::findWithConnectedClient(const app::ids::EnvironmentIdPtr& environmentId,
                                                                const std::string& channelId) const {
  const SessionMap current = sessions_.Get();
  for (const auto& [key, session] : *current) {
    if (*session->environmentId() == *environmentId && session->channelId() == channelId && session->clientConnected()) {
      return session;
    }
  }
  return nullptr;
}

}  // namespace app::daemon::endpoints::remDev::server::session
