#pragma once
// The live sessions of the daemon by id, in the order in which their ids were first added, with the
// lookups of a session that serves an environment (and a deployed channel) and has a thin client; and
// what the manager reads back from one stored session at its restore.

#include "daemon/entities/ids/typed_ids.h"
#include "daemon/remdev/session/session.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace app::daemon::agent::client {
struct AgentConnection;
}

namespace app::daemon::endpoints::remDev::server::session {

// One published map: immutable, in the order of first addition.
using SessionEntries = std::vector<std::pair<std::string, RemDevSessionPtr>>;
using SessionMap = std::shared_ptr<const SessionEntries>;

class RemDevSessionRegistry {
 public:
  RemDevSessionRegistry();

  // Watchers see every published map; maps compare by identity.
  const quill::runtime::StateVar<SessionMap>& sessions() const { return sessions_; }
  // Replaces a session of the same id in its place, else appends.
  void add(const RemDevSessionPtr& session);
  RemDevSessionPtr get(const std::string& id) const;
  void remove(const std::string& id);
  // The first session of this environment with at least one thin client connected.
  RemDevSessionPtr findWithConnectedClient(const app::ids::EnvironmentIdPtr& environmentId) const;
  // The same, among sessions deployed on this channel.
  RemDevSessionPtr findWithConnectedClient(const app::ids::EnvironmentIdPtr& environmentId, const std::string& channelId) const;

 private:
  template <class Edit>
  void publish(Edit edit);
  quill::runtime::StateVar<SessionMap> sessions_;
};

// What one stored session entity gives the manager's restore.
struct RemDevSessionRecord {
  std::string id;
  app::environments::EnvironmentPtr environment;
  app::ids::EnvironmentIdPtr environmentId;
  std::optional<ResolvedDeployment> deployment;
  RemDevSessionState state;
  std::optional<std::string> channelId;
  std::shared_ptr<const app::daemon::agent::client::AgentConnection> initialConnectionDetails;
  std::optional<BackendArchiveUploadState> archiveUploadState;
};

}  // namespace app::daemon::endpoints::remDev::server::session
