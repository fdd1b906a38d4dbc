#pragma once
// A job run once against every new tool-agent client of an SSH connection.

#include "daemon/openssh/model.h"
#include "kernel/runtime/fwd.h"

#include <memory>
#include <string>

namespace app::daemon::agent::client {
class AgentClient;
}  // namespace app::daemon::agent::client

namespace app::daemon::endpoints::remDev::server {

using app::daemon::agent::client::AgentClient;

class AgentConnectionActivity {
 public:
  virtual ~AgentConnectionActivity() = default;
  // Returns when the activity's work is done; failures go to the runner, which logs them.
  virtual quill::runtime::Task<void> runActivity(std::shared_ptr<AgentClient> client, app::daemon::openssh::ConnectionInfo connection) = 0;
  // The class's own name, for the runner's log line.
  virtual std::string simpleName() const = 0;
};

}  // namespace app::daemon::endpoints::remDev::server
