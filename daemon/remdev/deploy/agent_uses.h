#pragma once
// The tool-agent uses of the tracker and of the archive cleaner bound to the daemon's agent client
// provider: each use is one counted section of the connection's client, labelled by its name, without
// initial connection details and without fail-fast.

#include "daemon/remdev/deploy/archive_upload.h"
#include "daemon/remdev/deploy/status/backend_status.h"

#include <memory>

namespace app::daemon::endpoints::remDev::server {
class DaemonAgentClientProvider;
}

namespace app::daemon::endpoints::remDev::server::deploy {

struct AgentUseFuncs {
  static status::BackendStatusTracker::WithAgentClient forTracker(std::shared_ptr<DaemonAgentClientProvider> provider);
  static TemporaryBackendArchiveCleaner::WithAgentClient forCleaner(std::shared_ptr<DaemonAgentClientProvider> provider);
};

}  // namespace app::daemon::endpoints::remDev::server::deploy
